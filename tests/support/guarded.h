/* Arrays that fault when touched outside their bounds.
 *
 * The elements are placed so that the array ends exactly at a page boundary
 * (or starts at one), with an inaccessible page directly after (and before)
 * it.  A read one element past the end faults at once, which is how the
 * tests show that a kernel never reads what it must not read. */
#ifndef IMAGECUBE_TESTS_GUARDED_H
#define IMAGECUBE_TESTS_GUARDED_H

#include <cstddef>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ictest {

class Guarded {
public:
    enum Align { kEndAtGuard, kStartAtGuard };

    /* count floats, readable and writable until protect_read_only(). */
    explicit Guarded(std::size_t count, Align align = kEndAtGuard) : count_(count)
    {
        page_ = page_size();
        const std::size_t bytes = count * sizeof(float);
        data_pages_ = (bytes + page_ - 1) / page_;
        if (data_pages_ == 0)
            data_pages_ = 1;
        total_ = (data_pages_ + 2) * page_;
        base_ = static_cast<unsigned char *>(map(total_));
        unsigned char *first = base_ + page_;
        protect(first, data_pages_ * page_, true);
        const std::size_t offset = align == kEndAtGuard ? data_pages_ * page_ - bytes : 0;
        data_ = reinterpret_cast<float *>(first + offset);
    }
    ~Guarded() { unmap(base_, total_); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    float *data() { return data_; }
    std::size_t size() const { return count_; }
    void fill(const std::vector<float> &v)
    {
        if (!v.empty())  // an empty vector's data() may be null, which memcpy must not get
            std::memcpy(data_, v.data(), v.size() * sizeof(float));
    }
    std::vector<float> values() const { return std::vector<float>(data_, data_ + count_); }
    void protect_read_only() { protect(base_ + page_, data_pages_ * page_, false); }

private:
    static std::size_t page_size()
    {
#if defined(_WIN32)
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        return si.dwPageSize;
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }
    static void *map(std::size_t bytes)
    {
#if defined(_WIN32)
        return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
#else
        return mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
    }
    static void unmap(void *p, std::size_t bytes)
    {
#if defined(_WIN32)
        (void)bytes;
        VirtualFree(p, 0, MEM_RELEASE);
#else
        munmap(p, bytes);
#endif
    }
    static void protect(void *p, std::size_t bytes, bool writable)
    {
#if defined(_WIN32)
        DWORD old;
        VirtualProtect(p, bytes, writable ? PAGE_READWRITE : PAGE_READONLY, &old);
#else
        mprotect(p, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ);
#endif
    }

    std::size_t count_;
    std::size_t page_ = 0;
    std::size_t data_pages_ = 0;
    std::size_t total_ = 0;
    unsigned char *base_ = nullptr;
    float *data_ = nullptr;
};

} // namespace ictest

#endif
