// PeerBenchmark: the library against handles built on the C allocator, side by side in one run.
// Every measurement runs in a fresh child process pinned to chosen CPUs: the library as shipped,
// and the reference handles under glibc malloc and under each installed allocator preloaded with
// LD_PRELOAD. Prints one table of medians over rounds: ns per operation, the best peer, the ratio
// library / best peer and the peak RSS of the library's and of that peer's child. With --baseline,
// a second build of the library runs beside the first, for a before/after ratio in the same run.
#include "Cpus.h"
#include "Workloads.h"

#include <Memory.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Measures by running its own binary again: main acts as the child when the first argument is
// --child and as the parent otherwise. ParentMain settles options, workloads and CPUs, then
// RunChild forks and executes ChildMain, whose single answer line comes back through a pipe and
// becomes a Sample. Summarise reduces the samples to medians and RowCells turns them into text for
// Table. The two roles share no memory, so the six-element argument list and the answer format
// must stay in step on both sides. Several functions also rely on the library being implementation
// 0 and a baseline, if present, being implementation 1.
extern char** environ;

namespace {

using Peer::Workload;

// Filled by position in Implementations, so the order of the fields matters. A baseline has
// library set and peer clear: it runs the library's side of a workload but never competes for best
// peer.
struct Implementation {
    std::string name;
    std::string preload; // the allocator's shared object, or empty for none
    std::string marker;  // a symbol only that allocator defines, or "@" and the library file that
                         // must define the exports; empty: nothing to check
    bool library = false;
    bool peer = false; // a candidate for the best peer
};

// Holds raw defaults until ParseOptions has finished; after that the scale and rounds already
// include the effect of --quick, and the baseline paths are resolved.
struct Options {
    int rounds = 5;
    bool roundsGiven = false;
    // A negative value means no choice was made, and ParentMain then takes the last allowed CPU.
    int cpu = -1;
    double scale = 1.0;
    bool quick = false;
    bool markdown = false;
    bool list = false;
    // Used as a search pattern, so the empty default matches every workload name.
    std::string filter;
    std::string peers = "glibc,mimalloc,jemalloc,tcmalloc";
    std::string peerDir = "/usr/lib/x86_64-linux-gnu";
    std::string baseline;         // another build's libMemory.so.1, preloaded in place of ours
    std::string baselineCompanions; // that build's other libraries (its stand-ins), preloaded too
};

// When ok is false the time and checksum mean nothing and error holds the reason.
struct Sample {
    bool ok = false;
    double nsPerOp = 0;
    long maxRssKiB = 0;
    unsigned long long checksum = 0;
    std::string error;
};

const char* const kUsage =
    "usage: PeerBenchmark [--rounds N] [--cpu N] [--quick] [--scale F] [--filter REGEX]\n"
    "                     [--peers LIST] [--peer-dir DIR] [--baseline LIB] [--markdown] [--list]\n"
    "  --rounds N     rounds per implementation; the table gives medians (default 5, quick 1)\n"
    "  --cpu N        the CPU each single-threaded child is pinned to (default: the last allowed);\n"
    "                 a child with T threads gets T CPUs from N on, one thread on each\n"
    "  --quick        a tenth of the operations and one round unless --rounds is given\n"
    "  --scale F      multiply every workload's operation count by F\n"
    "  --filter REGEX run the workloads whose names match (see --list)\n"
    "  --peers LIST   comma-separated peers among glibc,mimalloc,jemalloc,tcmalloc\n"
    "  --peer-dir DIR where the allocators' shared objects lie (default /usr/lib/x86_64-linux-gnu)\n"
    "  --baseline LIB also run another build of the library (its libMemory.so.1) as column\n"
    "                 \"baseline\", with the ratio library / baseline; LIB:OTHER:... preloads\n"
    "                 that build's other libraries too (e.g. its libhalyardcore.so.1)\n"
    "  --markdown     print the table in Markdown\n"
    "  --list         list the workloads and exit\n";

// Accepts both "--name value" and "--name=value". A false return means the message has already
// been printed and main should exit with 2.
bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        // Splitting at the first equals sign leaves later ones in the value: "--filter=a=b" gives
        // the value "a=b".
        const std::size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        // Captures i by reference, so taking the following argument also moves the outer loop past
        // it. It is called just for options that need a value, which leaves the argument after a
        // flag untouched.
        auto takeValue = [&]() -> bool {
            if (equals != std::string::npos) {
                return true;
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--markdown") {
            options.markdown = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--rounds" || arg == "--cpu" || arg == "--scale" || arg == "--filter" || arg == "--peers" ||
                   arg == "--peer-dir" || arg == "--baseline") {
            if (!takeValue()) {
                return false;
            }
            if (arg == "--rounds") {
                // atoi yields 0 for text that is not a number, and the lower bound turns that,
                // like any negative count, into one round. The medians and the rotation in
                // ParentMain thus have at least one round to work with.
                options.rounds = std::max(1, std::atoi(value.c_str()));
                options.roundsGiven = true;
            } else if (arg == "--cpu") {
                options.cpu = std::atoi(value.c_str());
            } else if (arg == "--scale") {
                options.scale = std::strtod(value.c_str(), nullptr);
            } else if (arg == "--filter") {
                options.filter = value;
            } else if (arg == "--peers") {
                options.peers = value;
            } else if (arg == "--baseline") {
                options.baseline = value;
            } else {
                options.peerDir = value;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage);
            return false;
        }
    }
    // Applied after the loop so that the order of arguments does not matter: "--quick --scale 2"
    // and "--scale 2 --quick" both end at 0.2, and an explicit --rounds survives either way.
    if (options.quick) {
        options.scale *= 0.1;
        if (!options.roundsGiven) {
            options.rounds = 1;
        }
    }
    if (!options.baseline.empty()) {
        // LIB[:COMPANION...]: the library first, then the libraries of the same build that must
        // stand in for ours beside it (its stand-ins, when the change under test is in them).
        std::vector<std::string> resolvedFiles;
        std::size_t start = 0;
        // The comparison includes the end position, so a trailing colon produces an empty last
        // piece, which is rejected below. For "a.so:b.so" the pieces start at 0 and 5, then start
        // becomes 10 and the loop ends.
        while (start <= options.baseline.size()) {
            const std::size_t colon = std::min(options.baseline.find(':', start), options.baseline.size());
            const std::string file = options.baseline.substr(start, colon - start);
            char resolved[PATH_MAX];
            // The resolved absolute path is needed twice: for LD_PRELOAD in the child, and for the
            // exact string comparison ChildMain makes against the file that really supplied the
            // exports.
            if (file.empty() || realpath(file.c_str(), resolved) == nullptr) {
                std::fprintf(stderr, "--baseline: %s not found\n", file.c_str());
                return false;
            }
            resolvedFiles.emplace_back(resolved);
            start = colon + 1;
        }
        options.baseline = resolvedFiles.front();
        for (std::size_t i = 1; i < resolvedFiles.size(); ++i) {
            // Each companion keeps a leading colon, so the library path and this string can simply
            // be joined into one LD_PRELOAD list.
            options.baselineCompanions += ":" + resolvedFiles[i];
        }
    }
    // Written as a negation so that NaN is refused too, as is the 0 that strtod returns for text
    // that is not a number.
    if (!(options.scale > 0)) {
        std::fprintf(stderr, "--scale must be positive\n");
        return false;
    }
    return true;
}

// Empty items are dropped, so "glibc,,jemalloc" gives two names and an empty string gives none.
std::vector<std::string> SplitList(const std::string& list)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) {
            items.push_back(list.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return items;
}

// The library first, the baseline build if any, then each requested peer whose allocator is
// installed. A baseline is preloaded: its soname matches ours, so it stands in for our build.
std::vector<Implementation> Implementations(const Options& options)
{
    // An empty file name means nothing is preloaded and the child keeps the C library's own
    // malloc; an empty marker means there is no symbol to look for.
    struct Known {
        const char* name;
        const char* file;
        const char* marker;
    };
    static const Known kKnown[] = {
        {"glibc", "", ""},
        {"mimalloc", "libmimalloc.so.2", "mi_malloc"},
        {"jemalloc", "libjemalloc.so.2", "mallctl"},
        {"tcmalloc", "libtcmalloc_minimal.so.4", "tc_malloc"},
    };
    // The library must stay first: RowCells reads its figures from index 0 and uses that same
    // index to mean that no peer was found.
    std::vector<Implementation> implementations{{"library", "", "", true, false}};
    if (!options.baseline.empty()) {
        // The preload list carries the companions, but the marker names the library file alone,
        // because that is the file whose exports the child checks.
        implementations.push_back(
            {"baseline", options.baseline + options.baselineCompanions, "@" + options.baseline, true, false});
    }
    for (const std::string& wanted : SplitList(options.peers)) {
        bool known = false;
        for (const Known& peer : kKnown) {
            if (wanted != peer.name) {
                continue;
            }
            known = true;
            std::string path;
            if (*peer.file != '\0') {
                path = options.peerDir + "/" + peer.file;
                if (access(path.c_str(), R_OK) != 0) {
                    std::fprintf(stderr, "skipping %s: %s is not installed\n", peer.name, path.c_str());
                    // known is already true here, so a peer that is recognised but not installed
                    // gets the skip message and not the unknown-peer one as well.
                    break;
                }
            }
            implementations.push_back({peer.name, path, peer.marker, false, true});
        }
        if (!known) {
            std::fprintf(stderr, "unknown peer %s\n", wanted.c_str());
        }
    }
    return implementations;
}

// `count` CPUs of the allowed ones, starting at `first` and wrapping round.
std::vector<int> CpusFrom(const std::vector<int>& allowed, int first, uint32_t count)
{
    std::vector<int> chosen;
    const auto start = std::find(allowed.begin(), allowed.end(), first);
    // A CPU that is not in the list falls back to the start of it. With allowed {0, 2, 4, 6},
    // first 4 and count 3, the offset is 2 and the result is {4, 6, 0}.
    const std::size_t offset = start == allowed.end() ? 0 : static_cast<std::size_t>(start - allowed.begin());
    // Capping at the number of allowed CPUs keeps one from being chosen twice, and an empty list
    // skips the loop and its modulo by zero.
    const std::size_t n = std::min<std::size_t>(count, allowed.size());
    for (std::size_t i = 0; i < n; ++i) {
        chosen.push_back(allowed[(offset + i) % allowed.size()]);
    }
    return chosen;
}

// Gives the absolute path of the running binary, so the exec does not depend on argv[0] or the
// search path. On failure it returns an empty string, the exec then fails, and the sample is
// recorded as failed.
std::string SelfPath()
{
    char path[4096];
    // readlink does not terminate its result, so one byte is held back for the terminator written
    // below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    path[n] = '\0';
    return path;
}

// The environment of a child: ours without LD_PRELOAD, plus the allocator to preload if any.
std::vector<std::string> ChildEnvironment(const Implementation& implementation)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The 11 characters include the equals sign. Dropping an inherited entry keeps a preload
        // set for the parent from reaching children that are meant to run without one.
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) {
            environment.emplace_back(*entry);
        }
    }
    if (!implementation.preload.empty()) {
        environment.push_back("LD_PRELOAD=" + implementation.preload);
    }
    return environment;
}

// The pointers borrow the strings' buffers, so the vector must outlive them and stay unchanged
// until the exec. The closing null is the end mark execve requires.
std::vector<char*> PointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Runs one workload for one implementation in a fresh child and reads its answer and peak RSS.
Sample RunChild(const std::string& self, const Workload& workload, const Implementation& implementation,
                const std::vector<int>& cpus, double scale)
{
    Sample sample;
    int fds[2];
    if (pipe(fds) != 0) {
        sample.error = "pipe failed";
        return sample;
    }
    char scaleText[64];
    // Seventeen significant digits carry a double through text and back unchanged, so each child
    // works with exactly the parent's scale.
    std::snprintf(scaleText, sizeof scaleText, "%.17g", scale);
    // ChildMain reads these by position and insists on six of them. An empty marker is sent as "-"
    // so that it is still a visible argument.
    std::vector<std::string> args = {self,          "--child",
                                     workload.name, implementation.library ? "library" : "reference",
                                     scaleText,     implementation.marker.empty() ? "-" : implementation.marker};
    std::vector<std::string> environment = ChildEnvironment(implementation);
    // Arguments and environment are built before the fork, which leaves the forked child nothing
    // to allocate before it calls execve.
    std::vector<char*> argPointers = PointersTo(args);
    std::vector<char*> envPointers = PointersTo(environment);

    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        sample.error = "fork failed";
        return sample;
    }
    if (pid == 0) {
        // Pinning comes before the exec because the affinity mask survives it, so the new program
        // is confined to these CPUs from its first instruction.
        if (!cpus.empty()) {
            Peer::PinProcess(cpus);
        }
        // The pipe must be copied onto standard output before both original descriptors are
        // closed. Standard error stays shared with the parent, so loader messages remain visible.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execve(self.c_str(), argPointers.data(), envPointers.data());
        // Reached when execve fails. _exit skips exit handlers and stdio flushing, so output
        // buffered by the parent before the fork is not written a second time.
        _exit(127);
    }
    // While the parent holds its own write end open, read can never report end of file and the
    // loop below would hang.
    close(fds[1]);
    std::string answer;
    char buffer[512];
    for (;;) {
        // The answer is read to the end before waiting, so a child with more output than the pipe
        // holds cannot block while the parent waits for its exit. A read interrupted by a signal
        // is tried again.
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 returns the resource usage of this one child, whereas a query over all finished
    // children would mix the peaks of different implementations.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    sample.maxRssKiB = usage.ru_maxrss;
    double ns = 0;
    unsigned long long ops = 0;
    unsigned long long checksum = 0;
    // Success needs a normal exit, status 0 and three parsed fields; a crash after printing still
    // counts as a failure. The operation count is parsed only to validate the line, since the time
    // is already per operation.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(answer.c_str(), "ok %lf %llu %llx", &ns, &ops, &checksum) == 3) {
        sample.ok = true;
        sample.nsPerOp = ns;
        sample.checksum = checksum;
    } else {
        // The child's own "fail ..." text becomes the error, without its newlines so that it fits
        // on one note line. A child that died silently gets a generic text.
        sample.error = answer.empty() ? "child failed" : answer;
        while (!sample.error.empty() && sample.error.back() == '\n') {
            sample.error.pop_back();
        }
    }
    return sample;
}

// The child: checks that the allocator it was meant to run under is the one in the process, runs
// the workload once and prints "ok <ns/op> <ops> <checksum>".
int ChildMain(int argc, char** argv)
{
    if (argc != 6) {
        std::printf("fail bad child arguments\n");
        return 2;
    }
    const Workload* workload = Peer::FindWorkload(argv[2]);
    const bool library = std::strcmp(argv[3], "library") == 0;
    const double scale = std::strtod(argv[4], nullptr);
    const char* marker = argv[5];
    if (workload == nullptr) {
        std::printf("fail unknown workload %s\n", argv[2]);
        return 2;
    }
    // The marker takes three forms: "@" with a path, "-" for no check, or a symbol name. The check
    // matters because the loader merely warns about a preload it cannot load and carries on, so
    // the child would measure the wrong code under the right name.
    if (marker[0] == '@') {
        // A baseline build: the exports must come from that file, not from our own build.
        Dl_info info{};
        char resolved[PATH_MAX];
        // dladdr reports which loaded object contains MxNewHandle. Its path is resolved before
        // comparing because the loader may have recorded a symbolic link, while the marker holds a
        // resolved path.
        if (dladdr(reinterpret_cast<void*>(&MxNewHandle), &info) == 0 || info.dli_fname == nullptr ||
            realpath(info.dli_fname, resolved) == nullptr || std::strcmp(resolved, marker + 1) != 0) {
            std::printf("fail the baseline library is not the one in the process\n");
            return 3;
        }
    } else if (std::strcmp(marker, "-") != 0 && dlsym(RTLD_DEFAULT, marker) == nullptr) {
        std::printf("fail the preloaded allocator is not in the process (%s missing)\n", marker);
        return 3;
    }
    const Peer::Measurement m = Peer::RunWorkload(*workload, library, scale);
    if (!m.ok) {
        std::printf("fail %s\n", m.error.c_str());
        return 1;
    }
    // Half a second for 10,000,000 operations prints as 50 ns. The field order and the hexadecimal
    // checksum must match the sscanf in RunChild.
    std::printf("ok %.6f %llu %llx\n", m.seconds * 1e9 / static_cast<double>(m.ops),
                static_cast<unsigned long long>(m.ops), static_cast<unsigned long long>(m.checksum));
    return 0;
}

// Takes a copy, so sorting leaves the caller's order alone, and needs at least one value. {3, 1,
// 2} gives 2 and {1, 2, 3, 10} gives 2.5; for integer types the mean of the middle pair is
// truncated, so {1001, 1002} gives 1001.
template <class T>
T Median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps about three significant digits for typical values: 12.34 becomes "12.3" and 250.6 becomes
// "251".
std::string FormatNs(double ns)
{
    char text[32];
    std::snprintf(text, sizeof text, ns < 100 ? "%.1f" : "%.0f", ns);
    return text;
}

std::string FormatMiB(long kib)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kib) / 1024.0);
    return text;
}

// Medians of one workload's samples per implementation; -1 where every round failed.
struct RowSummary {
    // Both vectors run parallel to the implementations. A failed entry has an RSS of 0, so the -1
    // here is what tells whether either figure is valid.
    std::vector<double> medianNs;
    std::vector<long> medianRss;
    bool checksumsAgree = true;
    bool allGood = true;
};

// Failed rounds are noted and left out, so an implementation still gets a median from the rounds
// that worked. Either a failed round or a checksum mismatch clears allGood, which decides the exit
// status.
RowSummary Summarise(const Workload& workload, const std::vector<Implementation>& implementations,
                     const std::vector<std::vector<Sample>>& samples, std::vector<std::string>& notes)
{
    RowSummary row;
    row.medianNs.assign(implementations.size(), -1);
    row.medianRss.assign(implementations.size(), 0);
    bool haveChecksum = false;
    unsigned long long checksum = 0;
    for (std::size_t i = 0; i < implementations.size(); ++i) {
        std::vector<double> ns;
        std::vector<long> rss;
        for (const Sample& sample : samples[i]) {
            if (!sample.ok) {
                notes.push_back(std::string(workload.name) + " / " + implementations[i].name + ": " + sample.error);
                row.allGood = false;
                continue;
            }
            ns.push_back(sample.nsPerOp);
            rss.push_back(sample.maxRssKiB);
            // Compares each good sample with the one before it, across rounds and implementations
            // alike. If all neighbours agree then all samples agree, so no reference value has to
            // be singled out.
            if (haveChecksum && sample.checksum != checksum) {
                row.checksumsAgree = false;
            }
            checksum = sample.checksum;
            haveChecksum = true;
        }
        if (!ns.empty()) {
            row.medianNs[i] = Median(ns);
            row.medianRss[i] = Median(rss);
        }
    }
    if (!row.checksumsAgree) {
        notes.push_back(std::string(workload.name) + ": the implementations read back different sizes or bytes");
        row.allGood = false;
    }
    return row;
}

// A negative numerator or a denominator that is not positive marks a missing median and prints as
// "-". A library at 30 ns against a peer at 40 ns gives "0.75", so values below 1 favour the
// library.
std::string FormatRatio(double numerator, double denominator)
{
    if (numerator < 0 || denominator <= 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", numerator / denominator);
    return text;
}

// The order and number of cells must match the column list in ParentMain, including the extra
// ratio present only with a baseline.
std::vector<std::string> RowCells(const Workload& workload, const std::vector<Implementation>& implementations,
                                  const RowSummary& row, bool haveBaseline)
{
    std::vector<std::string> cells = {std::string(workload.name) + (row.checksumsAgree ? "" : " !")};
    for (double ns : row.medianNs) {
        cells.push_back(ns >= 0 ? FormatNs(ns) : "fail");
    }
    const double library = row.medianNs[0];
    if (haveBaseline) {
        cells.push_back(FormatRatio(library, row.medianNs[1]));
    }
    // Zero doubles as "none yet", which works because index 0 is the library and never a peer.
    // Peers without a median are passed over, and on a tie the earlier one stays.
    std::size_t best = 0;
    for (std::size_t i = 1; i < implementations.size(); ++i) {
        if (implementations[i].peer && row.medianNs[i] >= 0 && (best == 0 || row.medianNs[i] < row.medianNs[best])) {
            best = i;
        }
    }
    cells.push_back(best == 0 ? "-" : implementations[best].name);
    cells.push_back(best == 0 ? "-" : FormatRatio(library, row.medianNs[best]));
    cells.push_back(library >= 0 ? FormatMiB(row.medianRss[0]) : "-");
    cells.push_back(best == 0 ? "-" : FormatMiB(row.medianRss[best]));
    return cells;
}

// Column widths are fixed at construction so that each row can be printed as soon as its workload
// is done. A longer cell is not cut; it pushes the rest of its row to the right.
class Table {
public:
    Table(std::vector<std::string> columns, bool markdown) : columns_(std::move(columns)), markdown_(markdown)
    {
        widths_.push_back(22);
        for (std::size_t i = 1; i < columns_.size(); ++i) {
            widths_.push_back(std::max<std::size_t>(columns_[i].size(), 8));
        }
    }

    void PrintHeader() const
    {
        PrintRow(columns_);
        if (markdown_) {
            std::string line = "|";
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                line += i == 0 ? "---|" : "---:|";
            }
            std::printf("%s\n", line.c_str());
        }
    }

    // Widths are looked up by cell index, so a plain-text row must not have more cells than there
    // are columns. The first cell is aligned left and the others right.
    void PrintRow(const std::vector<std::string>& cells) const
    {
        std::string line = markdown_ ? "|" : "";
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (markdown_) {
                line += " " + cells[i] + " |";
                continue;
            }
            const std::string& cell = cells[i];
            // Sizes are unsigned, so the comparison comes first; subtracting for an overlong cell
            // would wrap to a huge padding.
            const std::string pad(cell.size() < widths_[i] ? widths_[i] - cell.size() : 0, ' ');
            line += i == 0 ? cell + pad : "  " + pad + cell;
        }
        std::printf("%s\n", line.c_str());
        // Flushing makes each row visible at once even when output goes to a file or pipe, which
        // matters in a long run.
        std::fflush(stdout);
    }

private:
    std::vector<std::string> columns_;
    std::vector<std::size_t> widths_;
    bool markdown_;
};

// Returns 0 when every sample was good, 1 when a round failed or checksums differed, and 2 when
// the filter or CPU choice is unusable.
int ParentMain(const Options& options)
{
    const std::vector<Workload>& all = Peer::AllWorkloads();
    if (options.list) {
        for (const Workload& workload : all) {
            std::printf("%-22s %s\n", workload.name, workload.what);
        }
        return 0;
    }
    std::vector<const Workload*> selected;
    try {
        const std::regex pattern(options.filter);
        for (const Workload& workload : all) {
            // A search, not a full match, so part of a name is enough to select a workload.
            if (std::regex_search(workload.name, pattern)) {
                selected.push_back(&workload);
            }
        }
    } catch (const std::regex_error&) {
        std::fprintf(stderr, "--filter: not a valid regular expression\n");
        return 2;
    }
    if (selected.empty()) {
        std::fprintf(stderr, "no workload matches the filter\n");
        return 2;
    }
    const std::string self = SelfPath();
    const std::vector<Implementation> implementations = Implementations(options);
    const std::vector<int> allowed = Peer::AllowedCpus();
    const int cpu = options.cpu >= 0 ? options.cpu : (allowed.empty() ? 0 : allowed.back());
    // This also stops the run when the allowed list is empty, because the fallback CPU 0 is then
    // not found.
    if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
        std::fprintf(stderr, "--cpu %d: not a CPU this process may run on\n", cpu);
        return 2;
    }

    char when[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    // Stays at -1 in the heading if the load average cannot be read.
    double load[1] = {-1};
    getloadavg(load, 1);
    std::printf("PeerBenchmark %s: ns per operation, medians of %d round(s), scale %g, CPU %d "
                "(threaded rows: from CPU %d on), load average %.1f\n",
                when, options.rounds, options.scale, cpu, cpu, load[0]);

    // A peer can also be at index 1, so the name is checked as well as the count.
    const bool haveBaseline = implementations.size() > 1 && implementations[1].name == "baseline";
    std::vector<std::string> columns = {"workload"};
    for (const Implementation& implementation : implementations) {
        columns.push_back(implementation.name);
    }
    if (haveBaseline) {
        columns.emplace_back("lib/baseline");
    }
    for (const char* column : {"best peer", "lib/best", "RSS lib MiB", "RSS best MiB"}) {
        columns.emplace_back(column);
    }
    const Table table(columns, options.markdown);
    table.PrintHeader();

    bool allGood = true;
    std::vector<std::string> notes;
    for (const Workload* workload : selected) {
        // A thread count of 0 is treated as 1, so the child is still pinned to a CPU.
        const std::vector<int> cpus = CpusFrom(allowed, cpu, std::max<uint32_t>(workload->threads, 1));
        std::vector<std::vector<Sample>> samples(implementations.size());
        // Each round starts with the next implementation, so none always follows the same one.
        const std::size_t count = implementations.size();
        for (int round = 0; round < options.rounds; ++round) {
            for (std::size_t k = 0; k < count; ++k) {
                // With three implementations round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
                // Results are stored by implementation, so the running order does not affect the
                // columns.
                const std::size_t i = (k + static_cast<std::size_t>(round)) % count;
                samples[i].push_back(RunChild(self, *workload, implementations[i], cpus, options.scale));
            }
        }
        const RowSummary row = Summarise(*workload, implementations, samples, notes);
        allGood = allGood && row.allGood;
        table.PrintRow(RowCells(*workload, implementations, row, haveBaseline));
    }
    // Held back until the table is complete, so failures do not break up its rows.
    for (const std::string& note : notes) {
        std::printf("note: %s\n", note.c_str());
    }
    return allGood ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Tested before option parsing, which would reject --child as an unknown option.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        return ChildMain(argc, argv);
    }
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    return ParentMain(options);
}
