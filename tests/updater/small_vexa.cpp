// Stands in for the studio where the updater only moves, checks and versions
// files: it carries the version section as vexa does (linked with the same
// version_section.cpp), at a twentieth of vexa's size. The padding keeps it
// larger than a trickling download can deliver before its server gives up,
// so a cancelled download is still cancelled mid-file. Started with
// ZENTA_SMALL_VEXA_MARK set, it writes "started N" (N: its arguments) to
// that file, so that a test sees it was started, and when (milliseconds
// since the epoch) to the same name with "-at".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

__attribute__((used)) static const char padding[2 << 20] = {1};

int main(int argc, char **)
{
    if (const char *mark = std::getenv("ZENTA_SMALL_VEXA_MARK")) {
        if (FILE *file = std::fopen(mark, "w")) {
            std::fprintf(file, "started %d\n", argc - 1);
            std::fclose(file);
        }
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        if (FILE *file = std::fopen((std::string(mark) + "-at").c_str(), "w")) {
            std::fprintf(file, "%lld\n", static_cast<long long>(now.count()));
            std::fclose(file);
        }
    }
    return 0;
}
