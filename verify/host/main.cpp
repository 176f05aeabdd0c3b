/*
 * ic-model: the host side of the verifier.
 *
 *   ic-model gen <export> <seed> <first> <count> <cases>
 *       writes cases first .. first+count-1 of the stream
 *   ic-model needs <cases> <needs>
 *       the maths-library calls each case depends on (for the checker)
 *   ic-model expect <linux|win32> <cases> <libm|-> <expect>
 *       the expected output bits, given the target's libm results
 */
#include <cstdlib>
#include <string>

#include "generate.h"
#include "model.h"

using namespace icv;

static int usage()
{
    std::fprintf(stderr,
                 "usage: ic-model gen <export> <seed> <first> <count> <cases>\n"
                 "       ic-model needs <cases> <needs>\n"
                 "       ic-model expect <linux|win32> <cases> <libm|-> <expect>\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    if (cmd == "gen" && argc == 7) {
        const std::uint32_t e = export_by_name(argv[2]);
        if (!e)
            die(std::string("unknown export ") + argv[2]);
        const std::uint64_t seed = std::strtoull(argv[3], nullptr, 0);
        const std::uint64_t first = std::strtoull(argv[4], nullptr, 0);
        const std::uint64_t n = std::strtoull(argv[5], nullptr, 0);
        Writer w(argv[6]);
        for (std::uint64_t i = 0; i < n; ++i)
            w.put(generate(e, seed, first + i));
        w.close();
        return 0;
    }
    if (cmd == "needs" && argc == 4) {
        Reader r(argv[2]);
        Writer w(argv[3]);
        while (!r.done())
            w.put_calls(kNeedMagic, libm_needs(r.get_case()));
        w.close();
        return 0;
    }
    if (cmd == "expect" && argc == 6) {
        const std::string variant = argv[2];
        if (variant != "linux" && variant != "win32")
            return usage();
        const Variant v = variant == "win32" ? Variant::kWin32 : Variant::kLinux;
        Reader r(argv[3]);
        const std::string libm_path = argv[4];
        Reader *lr = libm_path == "-" ? nullptr : new Reader(libm_path);
        Writer w(argv[5]);
        while (!r.done()) {
            const Case c = r.get_case();
            std::vector<LibmCall> libm;
            if (lr)
                libm = lr->get_calls(kLibmMagic);
            w.put(model(c, libm, v));
        }
        w.close();
        delete lr;
        return 0;
    }
    return usage();
}
