// Stands in for the studio where the updater only moves, checks and versions
// files: it carries the version section as vexa does (linked with the same
// version_section.cpp), at a twentieth of vexa's size. The padding keeps it
// larger than a trickling download can deliver before its server gives up,
// so a cancelled download is still cancelled mid-file.

__attribute__((used)) static const char padding[2 << 20] = {1};

int main()
{
    return 0;
}
