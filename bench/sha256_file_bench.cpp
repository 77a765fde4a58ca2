// Hashes one file with sha256OfFile, the way the install transaction checks a downloaded object,
// and reports the digest, the time taken and the process's peak resident memory. Driven by
// sha256_file.sh, which runs it next to `openssl dgst -sha256` on the same file.
//
//   sha256_file_bench FILE
// prints one line: <upper-case digest> <seconds> <peak RSS in KiB>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "core/text.h"
#include "integrity/sha256.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sha256_file_bench FILE\n");
        return 2;
    }
    const auto path = dorevodar::utf8ToUtf16(argv[1]);
    if (!path) {
        std::fprintf(stderr, "sha256_file_bench: the path is not valid UTF-8\n");
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        const dorevodar::Sha256Digest digest = dorevodar::sha256OfFile(*path);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto hex = dorevodar::utf16ToUtf8(dorevodar::digestToHex(digest)).value_or("?");
        std::printf("%s %.6f %ld\n", hex.c_str(), seconds, usage.ru_maxrss);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sha256_file_bench: %s\n", error.what());
        return 1;
    }
}
