// A C++ host reaches sigma_clip, which has C++ linkage, through the
// installed header: one vector, the worked example 0 2 4 10 104 with
// kappa 1 and two passes, is 3 (see host.c).
#include <cstdio>

#include <imagecube/robustmean.h>

int main()
{
    float samples[5] = {0, 2, 4, 10, 104};
    const float got = sigma_clip(samples, 5, 1.0f, 2);
    if (!(got == 3.0f)) {
        std::printf("FAIL sigma_clip: got %.9g, want 3\n", got);
        return 1;
    }
    std::printf("host_clip: passed\n");
    return 0;
}
