// memory-host: loads the Memory library as the application does, which registers its self-check
// suite, then runs every registered suite and prints one line per case and a closing tally.
// Exit status: 0 when every case passed, 1 when one failed or none ran, 2 when loading failed.
#include "ModuleLoader.h"

#include <halyardunittesting/TestRunner.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Where the library is looked for when no path is given: beside the executable as laid out by an
// install, then as laid out by the build tree. Both are relative to the executable's directory.
std::vector<std::string> DefaultLibraryPaths()
{
    const std::string base = Host::ExecutableDirectory();
    std::vector<std::string> paths{base + MEMORY_HOST_INSTALL_DIR "/" MEMORY_HOST_LIBRARY_NAME};
    const std::string inBuildTree = base + MEMORY_HOST_BUILD_DIR "/" MEMORY_HOST_LIBRARY_NAME;
    if (inBuildTree != paths.front()) {
        paths.push_back(inBuildTree);
    }
    return paths;
}

class LineReporter final : public halyardunittesting::TestReporter {
public:
    void Report(const halyardunittesting::CaseResult& result) override
    {
        // A registration whose factory built nothing has no case name.
        const std::string what = result.name.empty() ? result.suite : result.suite + " / " + result.name;
        if (result.passed) {
            std::printf("%s: passed\n", what.c_str());
            return;
        }
        const halyardunittesting::LocationInfo& where = result.location;
        if (where.function == nullptr || where.path == nullptr) {
            std::printf("%s: failed: %s\n", what.c_str(), result.failure.c_str());
            return;
        }
        std::printf("%s: failed: \"%s\" in %s at %s line %ld\n", what.c_str(), result.failure.c_str(), where.function,
                    where.path, static_cast<long>(where.line));
    }
};

void PrintUsage(std::FILE* to, const char* self)
{
    std::fprintf(to,
                 "usage: %s [path of the Memory library]\n"
                 "Loads the library as the application does and runs every check suite it registers.\n"
                 "Without a path, the library is looked for beside this program as an install lays it out,\n"
                 "then as the build tree does. Exit status: 0 when every case passed, 1 when one failed or\n"
                 "none ran, 2 when the library could not be loaded.\n",
                 self);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintUsage(stdout, argv[0]);
        return 0;
    }
    // Any other option is a mistake, not a path: a library whose name starts with '-' is named ./-name.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        PrintUsage(stderr, argv[0]);
        return 2;
    }
    const std::vector<std::string> candidates = argc == 2 ? std::vector<std::string>{argv[1]} : DefaultLibraryPaths();
    // Reasons are kept until every candidate has been tried, so that a successful load prints none.
    std::vector<std::string> problems;
    for (const std::string& path : candidates) {
        const std::string problem = Host::LoadModule(path);
        if (problem.empty()) {
            problems.clear();
            break;
        }
        problems.push_back("memory-host: cannot load the library " + path + ": " + problem);
    }
    if (!problems.empty()) {
        for (const std::string& line : problems) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        return 2;
    }

    LineReporter reporter;
    const halyardunittesting::RunSummary summary = halyardunittesting::RunAll(reporter);
    std::printf("%lu passed, %lu failed\n", static_cast<unsigned long>(summary.passed),
                static_cast<unsigned long>(summary.failed));
    std::fflush(stdout);
    if (summary.passed + summary.failed == 0) {
        std::fprintf(stderr, "memory-host: the library registered no test\n");
        return 1;
    }
    return summary.failed == 0 ? 0 : 1;
}
