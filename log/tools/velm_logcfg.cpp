// velm-logcfg: a stand-in for the device programs that write the log settings segments.
// The one writer in this system: it maps a segment read-write, and every write stores the
// layout version and raises the content version, so running loggers obey it at their next call.
// It removes a segment only when asked ('remove'), and empties it first. --mode and --group set
// who may read and write a segment, through its descriptor (so the creation mask does not
// narrow it).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "velm_tool_group.hpp"

namespace {

using namespace Velmora::Log;

// The field names, value forms, limits and exit statuses listed here are spelled out again in the
// code below, so a new field or a changed limit must be entered in both places. --help prints the
// text to standard output; bad usage prints only a pointer to it.
constexpr const char* USAGE =
    "Usage: velm-logcfg list\n"
    "       velm-logcfg [--logger NAME] show\n"
    "       velm-logcfg [--logger NAME] [--mode OCTAL] [--group NAME|GID] create\n"
    "       velm-logcfg [--logger NAME] [--mode OCTAL] [--group NAME|GID] set FIELD VALUE...\n"
    "       velm-logcfg [--logger NAME] [--mode OCTAL] [--group NAME|GID] clear FIELD...\n"
    "       velm-logcfg [--logger NAME] [--mode OCTAL] [--group NAME|GID] reset\n"
    "       velm-logcfg [--logger NAME] remove\n"
    "Reads or writes the global log settings segment (velm_log_config), or with --logger the\n"
    "segment of one logger (velm_log_config_NAME). A missing segment is created with mode 0660\n"
    "(or --mode), owned by the caller's user and group (or --group). --mode and --group are also\n"
    "applied to an existing segment, which only its owner (or root) may do. 'create' makes the\n"
    "segment exist without writing settings (loggers ignore it until 'set' or 'clear').\n"
    "'reset' sets every field back to \"not set\". 'remove' does the same (so running programs\n"
    "fall back to the next source at once) and then deletes the segment; programs that had it\n"
    "open keep reading that emptied copy, so later settings reach only programs started later.\n"
    "'list' shows every settings segment: name, owner, group, mode and the fields set.\n"
    "A write names each field it touched with its old and new value. A write that has to\n"
    "create a logger's segment says so on standard error: no logger of that name has run.\n"
    "Settings last until they are removed or the machine restarts.\n"
    "Loggers that may only read a segment obey it; those that may not read it go without it.\n"
    "For example, everyone reads and only the owner writes:  --mode 0644\n"
    "             members of group hub read, no one else:    --mode 0640 --group hub\n"
    "Fields and values:\n"
    "  trace-level, flush-level            off | err | warn | info | debug\n"
    "  log-directory                       a path of at most 127 characters\n"
    "  rotation-file-num                   a number (32 bits)\n"
    "  rotation-file-bytes                 a number (64 bits)\n"
    "  upload-period-minutes               a number (32 bits)\n"
    "  upload-enable, delete-archive-after-upload   on | off\n"
    "--version prints the version of the build.\n"
    "Exit status: 0 success, 1 the segment cannot be read or written, 2 bad usage.\n";

// Ends the program with status 2. Because it never returns, the parsers below can finish on a call
// to it without returning a value, and their callers never see a failed parse.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "velm-logcfg: %s\nRun 'velm-logcfg --help' for usage.\n", message.c_str());
    std::exit(2);
}

// Read in both directions: parse_level looks up the name, level_name the value. A level added here
// is accepted by 'set' and printed by 'show' at once, but the lists of levels in USAGE and in
// parse_level's message are separate texts.
const std::vector<std::pair<std::string, TraceLevel>> LEVELS = {
    {"off", TraceLevel::off},   {"err", TraceLevel::err},     {"warn", TraceLevel::warn},
    {"info", TraceLevel::info}, {"debug", TraceLevel::debug},
};

// The value comes from raw bytes in shared memory, so it may be a number that no entry has. Such a
// value is printed rather than hidden: 9 with no matching entry would give "invalid (9)".
std::string level_name(TraceLevel level) {
    for (const auto& entry : LEVELS) {
        if (entry.second == level) {
            return entry.first;
        }
    }
    return "invalid (" + std::to_string(static_cast<std::uint32_t>(level)) + ")";
}

// The match is exact and case-sensitive, so "Warn" ends in usage_error.
TraceLevel parse_level(const std::string& field, const std::string& text) {
    for (const auto& entry : LEVELS) {
        if (entry.first == text) {
            return entry.second;
        }
    }
    usage_error("invalid level for " + field + ": '" + text + "' (off, err, warn, info, debug)");
}

// Accepts plain decimal digits up to and including max; anything else ends the program. The 32-bit
// callers pass UINT32_MAX, so their narrowing cast afterwards loses nothing.
std::uint64_t parse_unsigned(const std::string& field, const std::string& text, std::uint64_t max) {
    // Twenty characters are enough for the largest 64-bit value, 18446744073709551615. The digit
    // test must come before strtoull, which would itself accept leading spaces and a sign and turn
    // "-1" into a huge number.
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        usage_error("invalid number for " + field + ": '" + text + "'");
    }
    // strtoull sets errno only on failure, so an old value left here would look like an overflow.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // Two limits are at work: errno catches what does not fit 64 bits, such as
    // 99999999999999999999, and max catches the narrower fields, so 4294967296 is refused for a
    // 32-bit field. With UINT64_MAX as max only errno can refuse.
    if (errno != 0 || value > max) {
        usage_error("number out of range for " + field + ": '" + text + "'");
    }
    return value;
}

bool parse_switch(const std::string& field, const std::string& text) {
    if (text == "on") {
        return true;
    }
    if (text == "off") {
        return false;
    }
    usage_error("invalid value for " + field + ": '" + text + "' (on, off)");
}

using Setter = std::function<void(ClearableLogConfiguration&, const std::string&)>;
using Clearer = std::function<void(ClearableLogConfiguration&)>;
using Shower = std::function<std::string(const LogConfiguration&)>;

// The three operations of one setting, behind one type, so that the rest of the program handles
// every field by name alone. The setter parses its text as well and ends the program on a bad
// value.
struct Field {
    Setter set;
    Clearer clear;
    Shower show;  // the value as 'show' prints it, or "unset"
};

// Turns a getter's pair into text: first tells whether the field is set, second is its value. T is
// named at each call because it cannot be deduced from a plain function passed as a std::function.
// The word "unset" is also what list_contents compares against.
template <class T>
std::string setting(const std::pair<bool, T>& s, const std::function<std::string(const T&)>& show) {
    return s.first ? show(s.second) : "unset";
}

// Serves the 32-bit and the 64-bit fields alike, as the smaller values widen without loss.
std::string number(std::uint64_t v) {
    return std::to_string(v);
}
std::string on_off(const bool& v) {
    return v ? "on" : "off";
}
// The quotes also keep a directory that is really called unset apart from a field that is not set:
// it prints as "unset" with the quotes, which list_contents does not take for the bare word.
std::string quoted(const std::string& v) {
    return "\"" + v + "\"";
}

// The single table of settable fields, built at the first call and kept until the program ends, so
// references into it stay valid. Each key must also stand in FIELD_ORDER: without that, a field
// could be set but would not be printed, and a name found only in FIELD_ORDER would end 'show' as
// an unknown field.
const std::map<std::string, Field>& fields() {
    static const std::map<std::string, Field> table = {
        {"trace-level",
         {[](auto& c, const std::string& v) { c.set_trace_level(parse_level("trace-level", v)); },
          [](auto& c) { c.clear_trace_level(); },
          [](const auto& c) { return setting<TraceLevel>(c.get_trace_level(), level_name); }}},
        {"flush-level",
         {[](auto& c, const std::string& v) { c.set_flush_level(parse_level("flush-level", v)); },
          [](auto& c) { c.clear_flush_level(); },
          [](const auto& c) { return setting<TraceLevel>(c.get_flush_level(), level_name); }}},
        {"log-directory",
         {[](auto& c, const std::string& v) {
              // The limit is one less than CONFIG_STRING_BUFF_LEN, while the message and USAGE
              // state it as 127, so all three must change together. A longer path is refused
              // instead of being handed to the setter.
              if (v.size() > CONFIG_STRING_BUFF_LEN - 1) {
                  usage_error("log-directory is longer than 127 characters");
              }
              c.set_log_directory(v);
          },
          [](auto& c) { c.clear_log_directory(); },
          [](const auto& c) { return setting<std::string>(c.get_log_directory(), quoted); }}},
        {"rotation-file-num",
         {[](auto& c, const std::string& v) {
              c.set_log_rotation_file_num(
                  static_cast<std::uint32_t>(parse_unsigned("rotation-file-num", v, UINT32_MAX)));
          },
          [](auto& c) { c.clear_log_rotation_file_num(); },
          [](const auto& c) {
              return setting<std::uint32_t>(c.get_log_rotation_file_num(), number);
          }}},
        {"rotation-file-bytes",
         {[](auto& c, const std::string& v) {
              c.set_log_rotation_file_bytes(parse_unsigned("rotation-file-bytes", v, UINT64_MAX));
          },
          [](auto& c) { c.clear_log_rotation_file_bytes(); },
          [](const auto& c) {
              return setting<std::uint64_t>(c.get_log_rotation_file_bytes(), number);
          }}},
        {"upload-period-minutes",
         {[](auto& c, const std::string& v) {
              c.set_upload_period_minutes(static_cast<std::uint32_t>(
                  parse_unsigned("upload-period-minutes", v, UINT32_MAX)));
          },
          [](auto& c) { c.clear_upload_period_minutes(); },
          [](const auto& c) {
              return setting<std::uint32_t>(c.get_upload_period_minutes(), number);
          }}},
        {"upload-enable",
         {[](auto& c, const std::string& v) {
              c.set_upload_enable(parse_switch("upload-enable", v));
          },
          [](auto& c) { c.clear_upload_enable(); },
          [](const auto& c) { return setting<bool>(c.get_upload_enable(), on_off); }}},
        {"delete-archive-after-upload",
         {[](auto& c, const std::string& v) {
              c.set_deletion_archive_after_uploading(
                  parse_switch("delete-archive-after-upload", v));
          },
          [](auto& c) { c.clear_deletion_archive_after_uploading(); },
          [](const auto& c) {
              return setting<bool>(c.get_deletion_archive_after_uploading(), on_off);
          }}},
    };
    return table;
}

// The order in which 'show', 'list' and the success lines name the fields.
const std::vector<std::string> FIELD_ORDER = {
    "trace-level",         "flush-level",   "log-directory",         "rotation-file-num",
    "rotation-file-bytes", "upload-enable", "upload-period-minutes", "delete-archive-after-upload",
};

// Does the lookup and the check in one: an unknown name ends the program, so the returned
// reference is to a real entry. 'clear' calls it for the check alone.
const Field& find_field(const std::string& name) {
    auto it = fields().find(name);
    if (it == fields().end()) {
        usage_error("unknown field '" + name + "'");
    }
    return it->second;
}

// Handed to the segment's constructor when no --mode is given. It is not applied to a segment that
// already exists, because apply_access acts only on a mode that was asked for.
constexpr mode_t DEFAULT_MODE = 0660;

// Who may use a segment: applied only when given.
struct Access {
    // An empty member means "leave as it is", which differs from any value: mode 0000 is a valid
    // request. 'remove' passes both empty.
    std::optional<mode_t> mode;
    std::optional<gid_t> group;
};

// The text is read as octal with or without a leading zero, so "644" and "0644" give the same
// mode. Four digits are let through for that zero; the cap at 0777 then refuses the set-id and
// sticky bits, as in "1777".
mode_t parse_mode(const std::string& text) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("01234567") != std::string::npos ||
        std::strtoul(text.c_str(), nullptr, 8) > 0777) {
        usage_error("invalid mode '" + text + "' (octal, at most 0777)");
    }
    return static_cast<mode_t>(std::strtoul(text.c_str(), nullptr, 8));
}

gid_t parse_group(const std::string& text) {
    // The qualifier is needed: without it the name would find this function itself. The helper
    // returns an empty result for a group it cannot resolve, and this wrapper turns that into a
    // usage error.
    const auto gid = velm_tools::parse_group(text);
    if (!gid) {
        usage_error("unknown group '" + text + "' (a group name or id)");
    }
    return *gid;
}

// Group first: changing the owner may clear mode bits, so the mode comes last.
bool apply_access(const IpcSharedMemory<ClearableLogConfiguration>& shm, const Access& access) {
    // Both changes go through the open descriptor and not the name, so they reach the very object
    // that is mapped even if the name is given to another one meanwhile.
    const int fd = shm.native_handle();
    // An owner of -1 tells fchown to leave the owner alone and change only the group.
    if (access.group && ::fchown(fd, static_cast<uid_t>(-1), *access.group) != 0) {
        std::fprintf(stderr, "velm-logcfg: cannot give segment %s to group %u: %s\n",
                     shm.get_name().c_str(), static_cast<unsigned>(*access.group),
                     std::strerror(errno));
        return false;
    }
    // Runs only after the group change has succeeded or was not asked for. A failure here does not
    // undo that group change.
    if (access.mode && ::fchmod(fd, *access.mode) != 0) {
        std::fprintf(stderr, "velm-logcfg: cannot set mode %04o on segment %s: %s\n",
                     static_cast<unsigned>(*access.mode), shm.get_name().c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// What stands under a segment's name when it is not a regular file.
const char* file_kind(mode_t mode) {
    // Callers come here once S_ISREG has failed. A mode of 0, as left by a failed fstat in
    // open_existing, matches none of the tests and gets the general wording at the end.
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Anyone may put a FIFO or a link under a segment's name in /dev/shm, and opening a FIFO for
// reading would wait for a writer for good: a name that holds anything but a regular file is
// refused at once, before it is opened. False after a message.
bool refuse_unless_regular(const std::string& name) {
    struct stat st {};
    // lstat looks at the name itself: stat would follow a symbolic link and report its target, and
    // a link to a regular file would pass. Any lstat failure is left for the later open to report.
    if (::lstat(("/dev/shm/" + name).c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return false;  // missing (may be created) or a plain segment: the open says the rest
    }
    std::fprintf(stderr, "velm-logcfg: refusing segment %s: it is %s, not a settings segment\n",
                 name.c_str(), file_kind(st.st_mode));
    return true;
}

// Opens an existing segment without blocking, and only a regular file (checked again on the open
// descriptor: the name may change hands in between). -1 after a message.
int open_existing(const std::string& name, int flags, const char* doing) {
    if (refuse_unless_regular(name)) {
        return -1;
    }
    // O_NONBLOCK matters if a FIFO took the name after the check above: opening it for reading
    // then returns at once. It changes nothing for a regular file. The mode argument is 0 because
    // no caller passes O_CREAT.
    const int fd = ::shm_open(name.c_str(), flags | O_NONBLOCK, 0);
    if (fd < 0) {
        std::fprintf(stderr, "velm-logcfg: cannot %s segment %s: %s\n", doing, name.c_str(),
                     std::strerror(errno));
        return -1;
    }
    // Zeroed so that a failed fstat still leaves a defined mode for the message.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "velm-logcfg: refusing segment %s: it is %s, not a settings segment\n",
                     name.c_str(), file_kind(st.st_mode));
        ::close(fd);
        return -1;
    }
    return fd;
}

// A copy of the segment's record, read without creating the segment. Read, not mapped: a segment
// shrunk meanwhile gives a short read here, not a SIGBUS.
bool read_snapshot(const std::string& name, ClearableLogConfiguration& out) {
    // After a failure the contents of out must not be used, since a short read may already have
    // overwritten part of it.
    const int fd = open_existing(name, O_RDONLY, "open");
    if (fd < 0) {
        return false;
    }
    ssize_t n = -1;
    // A signal may interrupt the read before any byte arrives, and then it is simply tried again.
    // The fixed offset 0 makes each attempt start at the beginning.
    do {
        n = ::pread(fd, static_cast<void*>(&out), sizeof out, 0);
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may set errno itself and so change the reason printed below.
    const int readErr = errno;
    ::close(fd);
    if (n < 0) {
        std::fprintf(stderr, "velm-logcfg: cannot read segment %s: %s\n", name.c_str(),
                     std::strerror(readErr));
        return false;
    }
    // Anything shorter than the record is refused, an empty file included, which reads as 0 bytes.
    // A longer file passes, as only the record's size is asked for.
    if (n != static_cast<ssize_t>(sizeof out)) {
        std::fprintf(stderr, "velm-logcfg: segment %s is not a settings record (%lld bytes)\n",
                     name.c_str(), static_cast<long long>(n));
        return false;
    }
    return true;
}

int show(const std::string& segment) {
    ClearableLogConfiguration c;
    if (!read_snapshot(segment, c)) {
        return 1;
    }
    std::printf("segment: %s\n", segment.c_str());
    // A layout version of 0 marks a segment that exists but has had no settings published:
    // 'create' leaves write before the version is stored.
    std::printf("spec-version: %u%s\n", c.get_spec_version(),
                c.get_spec_version() == 0 ? " (never written: ignored by loggers)" : "");
    std::printf("config-version: %u\n", c.get_config_version());
    for (const std::string& name : FIELD_ORDER) {
        std::printf("%s: %s\n", name.c_str(), find_field(name).show(c).c_str());
    }
    return 0;
}

// An id without an entry in the user database is shown as its number. The result is a copy,
// because getpwuid returns storage that a later call may overwrite.
std::string user_name(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// What a segment in the list holds: its fields set, or why there is nothing to show.
std::string list_contents(const std::string& name, const struct stat& st) {
    // Problems come back as text instead of going to standard error, so one bad segment takes up
    // its own line in the list and the others are still shown. st is the caller's lstat result, so
    // a FIFO or link is turned away before it is opened.
    if (!S_ISREG(st.st_mode)) {
        return std::string("refused: it is ") + file_kind(st.st_mode);
    }
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        return std::string("unreadable: ") + std::strerror(errno);
    }
    ClearableLogConfiguration c;
    struct stat now {};
    // Checked again on the descriptor, because the name may have changed hands since the caller's
    // lstat.
    const bool regular = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode);
    const ssize_t n = regular ? ::pread(fd, static_cast<void*>(&c), sizeof c, 0) : -1;
    ::close(fd);
    if (!regular) {
        return "refused: not a regular file";
    }
    if (n != static_cast<ssize_t>(sizeof c)) {
        // A failed read counts as -1 and is reported as 0 bytes.
        return "not a settings record (" + std::to_string(n < 0 ? 0 : n) + " bytes)";
    }
    if (c.get_spec_version() == 0) {
        return "never written (ignored by loggers)";
    }
    std::string set;
    for (const std::string& field : FIELD_ORDER) {
        // Relies on the exact word that setting returns for a field that is not set. The fields
        // that remain are joined in FIELD_ORDER, for example: trace-level warn, upload-enable on.
        const std::string value = find_field(field).show(c);
        if (value != "unset") {
            set += (set.empty() ? "" : ", ") + field + " " + value;
        }
    }
    return set.empty() ? "nothing set" : set;
}

// Every settings segment, by name: owner, group, mode and the fields set.
int list() {
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr) {
        std::fprintf(stderr, "velm-logcfg: cannot list /dev/shm: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string global = assemble_shm_global_config_name();
    const std::string prefix = VELM_LOG_SHM_INDIVIDUAL_CONFIG_SHM_NAME_PREFIX;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        // Copied at once, because the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        // The global segment must match in full. For a logger's segment, rfind from position 0
        // tests only the start of the name, and the length test drops a name that is the bare
        // prefix with no logger after it.
        if (name == global || (name.size() > prefix.size() && name.rfind(prefix, 0) == 0)) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    // readdir gives no useful order, so sorting keeps the output the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        if (::lstat(("/dev/shm/" + name).c_str(), &st) != 0) {
            continue;  // removed since the directory was read
        }
        // The mask drops the file type and keeps the permission, set-id and sticky bits, so bits
        // that parse_mode would refuse are still shown when another program has set them.
        std::printf("%s owner %s group %s mode %04o: %s\n", name.c_str(),
                    user_name(st.st_uid).c_str(), group_name(st.st_gid).c_str(),
                    static_cast<unsigned>(st.st_mode & 07777), list_contents(name, st).c_str());
    }
    return 0;
}

// Applies the changes to a copy first (so bad input changes nothing), then publishes: every
// field, and only then the layout version, so a reader of a fresh segment never sees a
// version with half-written settings.
// Without a change, only makes sure the segment exists and has the asked access.
// The success line is followed by each field of `named` with its old and new value; with none
// named, by every field that changed.
int write(const std::string& segment, const Access& access,
          const std::function<void(ClearableLogConfiguration&)>& change,
          const std::vector<std::string>& named = {}) {
    // Must come before the mapping object is built, as its constructor is what opens or creates
    // the segment.
    if (refuse_unless_regular(segment)) {
        return 1;
    }
    try {
        IpcSharedMemory<ClearableLogConfiguration> shm(
            segment, std::ios_base::in | std::ios_base::out,
            static_cast<IpcPermMode>(access.mode.value_or(DEFAULT_MODE)));
        // Access is settled before any setting is written, so a refused --mode or --group leaves
        // the settings as they were. A segment that was just created still exists after such a
        // failure.
        if (!apply_access(shm, access)) {
            return 1;
        }
        // 'create' passes nullptr, which makes an empty function. Leaving here keeps both versions
        // untouched, so loggers go on ignoring a fresh segment.
        if (!change) {
            std::printf("%s: %s\n", segment.c_str(), shm.created() ? "created" : "exists");
            return 0;
        }
        if (shm.created() && segment != assemble_shm_global_config_name()) {
            // A logger makes its own segment when it starts: a name nobody has used (a typo?).
            std::fprintf(stderr, "velm-logcfg: created %s; no logger of that name has one yet\n",
                         segment.c_str());
        }
        // A reference into the mapping itself: storing through it is visible to other programs at
        // once, which is why the changes are made on next.
        ClearableLogConfiguration& live = shm.get_data();
        ClearableLogConfiguration before;
        std::memcpy(static_cast<void*>(&before), &live, sizeof before);
        // before stays unchanged to supply the old values for the report; next takes the changes,
        // so fields that were not named keep what they held.
        ClearableLogConfiguration next = before;
        change(next);
        // Counted from the live record and set after change, so the step is one whatever change
        // did to the copy: 7 becomes 8. It rises even when no field has a new value.
        next.set_config_version(live.get_config_version() + 1);
        next.refresh_spec_version();
        constexpr std::size_t VERSION_BYTES = sizeof(std::uint32_t);
        // Copies everything except the first four bytes, the layout version, which the release
        // store below writes last. A reader that loads that version with acquire ordering and sees
        // the new value from a fresh segment also sees the settings copied here. Copying the whole
        // record at once would lose that order.
        std::memcpy(reinterpret_cast<unsigned char*>(&live) + VERSION_BYTES,
                    reinterpret_cast<const unsigned char*>(&next) + VERSION_BYTES,
                    sizeof next - VERSION_BYTES);
        // The version is the record's first member (standard layout), so this is its address.
        __atomic_store_n(reinterpret_cast<std::uint32_t*>(&live), LOG_CONFIG_SPEC_VERSION,
                         __ATOMIC_RELEASE);
        // Asked only after the last store, so that it covers the whole write; success is printed
        // only once this has passed.
        if (shm.replaced()) {
            std::fprintf(stderr,
                         "velm-logcfg: segment %s was shrunk while it was written; the change did "
                         "not reach it\n",
                         segment.c_str());
            return 1;
        }
        std::printf("%s: config-version %u\n", segment.c_str(), next.get_config_version());
        // Walks FIELD_ORDER and not named, so a field given twice on the command line is reported
        // once, and the order does not depend on how it was typed.
        for (const std::string& name : FIELD_ORDER) {
            const Field& field = find_field(name);
            const std::string was = field.show(before);
            const std::string now = field.show(next);
            const bool isNamed = std::find(named.begin(), named.end(), name) != named.end();
            // A named field is reported even if it did not change, as in "trace-level: warn ->
            // warn". 'reset' and 'remove' name none and so list only real changes.
            if (isNamed || (named.empty() && was != now)) {
                std::printf("  %s: %s -> %s\n", name.c_str(), was.c_str(), now.c_str());
            }
        }
    } catch (const std::system_error& e) {
        // Failures thrown while the segment is opened or created end up here and become status 1,
        // like the other segment errors.
        std::fprintf(stderr, "velm-logcfg: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Works from the table, so a field added to fields() is cleared by 'reset' and 'remove' without a
// change here. The versions are left to write, which publishes the emptied record like any other
// change.
void clear_all(ClearableLogConfiguration& c) {
    for (const auto& entry : fields()) {
        entry.second.clear(c);
    }
}

// Empties the segment first: a program that has it mapped keeps its copy after the unlink, and
// must not go on obeying settings nobody can see or change any more.
int remove_segment(const std::string& segment) {
    // Opened only to prove that the segment exists and is a regular file: write would create a
    // missing one, and 'remove' would then report success for a name that was never there.
    const int fd = open_existing(segment, O_RDONLY, "remove");
    if (fd < 0) {
        return 1;
    }
    ::close(fd);
    // If the segment cannot be emptied, it is not unlinked either: its name has to stay for as
    // long as its settings are still obeyed.
    if (write(segment, Access{}, clear_all) != 0) {
        return 1;
    }
    // Takes away only the name. Programs that have the segment mapped keep the memory, now holding
    // the cleared fields.
    if (::shm_unlink(segment.c_str()) != 0) {
        std::fprintf(stderr, "velm-logcfg: cannot remove segment %s: %s\n", segment.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("%s: removed\n", segment.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string segment = assemble_shm_global_config_name();
    Access access;
    bool loggerGiven = false;
    std::size_t i = 0;
    // Options are read only up to the first argument without a leading dash, which is the command.
    // Whatever follows belongs to the command, so "show --mode 0644" fails because show takes no
    // arguments.
    while (i < args.size() && args[i].rfind("-", 0) == 0) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (args[i] == "--version") {
            std::printf("velm-logcfg %s\n", VELM_VERSION);
            return 0;
        }
        if (args[i] == "--mode" || args[i] == "--group") {
            if (i + 1 >= args.size()) {
                usage_error("missing value for " + args[i]);
            }
            if (args[i] == "--mode") {
                // Parsed on the spot, so a bad mode or group ends the program before any command
                // runs. If an option is repeated, the last one counts.
                access.mode = parse_mode(args[i + 1]);
            } else {
                access.group = parse_group(args[i + 1]);
            }
            i += 2;
            continue;
        }
        if (args[i] == "--logger") {
            if (i + 1 >= args.size()) {
                usage_error("missing value for --logger");
            }
            // The name becomes part of a file name under /dev/shm, so it is checked before the
            // segment name is built from it.
            if (!velm_tools::valid_logger_name(args[i + 1])) {
                usage_error("invalid logger name '" + args[i + 1] +
                            "' (letters, digits, _, - and . only)");
            }
            segment = assemble_shm_individual_config_name(args[i + 1]);
            loggerGiven = true;
            i += 2;
            continue;
        }
        usage_error("unknown option '" + args[i] + "'");
    }
    if (i >= args.size()) {
        usage_error("missing command");
    }
    const std::string command = args[i++];
    // Everything after the command; i has already moved past it.
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    if (command == "list") {
        if (!rest.empty()) {
            usage_error("list takes no arguments");
        }
        // 'list' covers all segments, so an option that picks or changes one is refused instead of
        // being silently ignored.
        if (loggerGiven || access.mode || access.group) {
            usage_error("list takes no --logger, --mode or --group");
        }
        return list();
    }
    if (command == "show") {
        if (!rest.empty()) {
            usage_error("show takes no arguments");
        }
        return show(segment);
    }
    if (command == "create") {
        if (!rest.empty()) {
            usage_error("create takes no arguments");
        }
        return write(segment, access, nullptr);
    }
    if (command == "set") {
        // An odd count means a field without its value; catching it here lets the loops below read
        // k + 1 without a further check.
        if (rest.empty() || rest.size() % 2 != 0) {
            usage_error("set needs FIELD VALUE pairs");
        }
        // Validate everything before the segment is touched.
        ClearableLogConfiguration probe;
        // The setters end the program on bad input, and write opens or creates the segment before
        // it calls the change. Without this trial run on a throwaway record, a typing error could
        // leave a new segment behind.
        for (std::size_t k = 0; k < rest.size(); k += 2) {
            find_field(rest[k]).set(probe, rest[k + 1]);
        }
        std::vector<std::string> named;
        for (std::size_t k = 0; k < rest.size(); k += 2) {
            named.push_back(rest[k]);
        }
        return write(
            segment, access,
            [&rest](ClearableLogConfiguration& c) {
                // Applied in the order typed, so for "trace-level info trace-level warn" the
                // result is warn. Capturing rest by reference is fine because write calls the
                // function before it returns.
                for (std::size_t k = 0; k < rest.size(); k += 2) {
                    find_field(rest[k]).set(c, rest[k + 1]);
                }
            },
            named);
    }
    if (command == "clear") {
        if (rest.empty()) {
            usage_error("clear needs at least one FIELD");
        }
        // Checks every name before write can create the segment, for the same reason as the trial
        // run in 'set'.
        for (const auto& name : rest) {
            (void)find_field(name);
        }
        return write(
            segment, access,
            [&rest](ClearableLogConfiguration& c) {
                for (const auto& name : rest) {
                    find_field(name).clear(c);
                }
            },
            rest);
    }
    if (command == "reset") {
        if (!rest.empty()) {
            usage_error("reset takes no arguments");
        }
        return write(segment, access, clear_all);
    }
    if (command == "remove") {
        if (!rest.empty()) {
            usage_error("remove takes no arguments");
        }
        // An access change would be pointless on a segment about to be deleted, so it is refused
        // as a usage error.
        if (access.mode || access.group) {
            usage_error("remove takes no --mode or --group");
        }
        return remove_segment(segment);
    }
    usage_error("unknown command '" + command + "'");
}
