// Zarn.exe for the end-to-end test under Wine: the game the updater starts after an update. It
// proves that it ran, and from where, by writing "zarn-started.txt" beside itself with its
// working directory in it.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
    wchar_t module[32768];
    const DWORD length = GetModuleFileNameW(nullptr, module, 32768);
    if (length == 0 || length >= 32768)
        return 1;
    std::wstring marker(module, length);
    marker.resize(marker.find_last_of(L"\\/") + 1);
    marker += L"zarn-started.txt";
    wchar_t directory[32768];
    const DWORD directoryLength = GetCurrentDirectoryW(32768, directory);
    FILE* out = _wfopen(marker.c_str(), L"wb");
    if (out == nullptr)
        return 1;
    // The directory as UTF-8, so that the test can compare it with the install directory.
    std::string utf8(static_cast<std::size_t>(directoryLength) * 4 + 1, '\0');
    const int n = directoryLength == 0
                      ? 0
                      : WideCharToMultiByte(CP_UTF8, 0, directory,
                                            static_cast<int>(directoryLength), utf8.data(),
                                            static_cast<int>(utf8.size()), nullptr, nullptr);
    utf8.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::fprintf(out, "Zarn started in %s", utf8.c_str());
    std::fprintf(out, "\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
