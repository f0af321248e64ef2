// The agent's entries in world-writable places, against what another account
// may have planted there: nothing is followed, nothing outside is touched,
// and what the agent makes is its own.
#include "core/own_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "unit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Used only when the test runs as root, to give planted entries another owner.
constexpr uid_t NOBODY = 65534;

// A snapshot taken with lstat, so it describes the entry itself, never a link's target. type keeps
// only the S_IFMT bits. mode keeps the permission bits together with setuid, setgid and sticky.
struct Stat {
    bool exists = false;
    bool link = false;
    mode_t type = 0;
    mode_t mode = 0;
    uid_t uid = 0;
};

Stat statOf(const std::string& path) {
    struct stat st {};
    Stat s;
    // On a failed lstat, for example a missing entry, exists stays false and every other field
    // stays zero.
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.link = S_ISLNK(st.st_mode);
    s.type = st.st_mode & S_IFMT;
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
    return s;
}

// A place like /tmp with canaries outside it that a planted entry points to.
class OwnFiles : public ::testing::Test {
protected:
    // tmp gets mode 01777 like /tmp: writable by all, with the sticky bit. The canaries live
    // outside tmp, so any change to them means an operation escaped through a planted entry.
    void SetUp() override {
        fs::create_directories(tmp());
        fs::permissions(tmp(), fs::perms(01777));
        canaryFile = dir.write("canary", "root-only secret\n");
        fs::create_directories(dir.file("canary-dir/inner"));
        canaryInner = dir.write("canary-dir/inner/data", "identity\n");
    }
    std::string tmp() const { return dir.file("tmp"); }
    std::string at(const std::string& name) const { return tmp() + "/" + name; }
    void expectCanariesUntouched() const {
        EXPECT_EQ(dir.read("canary"), "root-only secret\n");
        EXPECT_EQ(dir.read("canary-dir/inner/data"), "identity\n");
    }
    // Only root can chown, so the steps that hand entries to another owner run only then.
    static bool root() { return ::geteuid() == 0; }

    // What another account could have left at `path`.
    struct Plant {
        const char* what;
        std::function<void(const OwnFiles&, const std::string&)> make;
    };
    std::vector<Plant> plants() const {
        return {
            {"nothing", [](const OwnFiles&, const std::string&) {}},
            {"link to a file", [](const OwnFiles& t, const std::string& p) { fs::create_symlink(t.canaryFile, p); }},
            {"link to a directory",
             [](const OwnFiles& t, const std::string& p) {
                 fs::create_directory_symlink(t.dir.file("canary-dir"), p);
             }},
            {"file",
             [](const OwnFiles& t, const std::string& p) { t.dir.write(p.substr(t.dir.path().size() + 1), "x"); }},
            {"directory with links inside",
             [](const OwnFiles& t, const std::string& p) {
                 fs::create_directories(p + "/sub");
                 fs::create_directory_symlink(t.dir.file("canary-dir"), p + "/sub/escape");
                 fs::create_symlink(t.canaryFile, p + "/settings");
                 // lchown changes the links themselves, not their targets. The directory is then
                 // handed to nobody last.
                 if (root()) {
                     for (const auto& e : fs::recursive_directory_iterator(p))
                         ::lchown(e.path().c_str(), NOBODY, NOBODY);
                     ::chown(p.c_str(), NOBODY, NOBODY);
                 }
             }},
            {"directory writable by all",
             [](const OwnFiles&, const std::string& p) {
                 fs::create_directory(p);
                 // The mode is set after creation, so the umask cannot trim 0777.
                 fs::permissions(p, fs::perms(0777));
             }},
        };
    }

    TempDir dir;
    std::string canaryFile;
    std::string canaryInner;
};

TEST_F(OwnFiles, FreshDirectoryReplacesWhateverStoodThereWithoutFollowingIt) {
    for (const Plant& plant : plants()) {
        SCOPED_TRACE(plant.what);
        const std::string path = at("module");
        plant.make(*this, path);
        // The path carries a trailing slash. The result must be an empty 0700 directory owned by
        // the effective user, whatever stood at the name before.
        ASSERT_TRUE(makeFreshDirectory(path + "/"));
        const Stat s = statOf(path);
        EXPECT_EQ(s.type, S_IFDIR);
        EXPECT_EQ(s.mode, 0700u);
        EXPECT_EQ(s.uid, ::geteuid());
        EXPECT_TRUE(fs::is_empty(path));
        EXPECT_TRUE(isOwnDirectory(path + "/"));
        expectCanariesUntouched();
        // The entry is removed, so the next plant starts from an empty name.
        ASSERT_TRUE(removeEntry(path));
        EXPECT_FALSE(statOf(path).exists);
    }
}

TEST_F(OwnFiles, FreshFileIsNewEmptyAndRootOnly) {
    for (const Plant& plant : plants()) {
        SCOPED_TRACE(plant.what);
        const std::string path = at("set_config.txt");
        plant.make(*this, path);
        {
            // The fd is closed at the end of this scope, before the entry is stat'ed and read
            // back.
            const UniqueFd fd = makeFreshFile(path);
            ASSERT_TRUE(fd);
            ASSERT_EQ(::write(fd.get(), "mine", 4), 4);
        }
        const Stat s = statOf(path);
        EXPECT_EQ(s.type, S_IFREG);
        EXPECT_EQ(s.mode, 0600u);
        EXPECT_TRUE(isOwnFile(path));
        EXPECT_EQ(dir.read("tmp/set_config.txt"), "mine");
        expectCanariesUntouched();
        ASSERT_TRUE(removeEntry(path));
    }
}

// The ownership checks look at the entry itself. A link to an own 0600 file fails, a file mode
// 0666 fails, and a directory fails isOwnFile but passes isOwnDirectory.
TEST_F(OwnFiles, OwnershipTestsLookAtTheEntryItself) {
    const std::string file = dir.write("tmp/own", "x");
    fs::permissions(file, fs::perms(0600));
    fs::create_symlink(file, at("link"));
    fs::create_directory(at("dir"));
    fs::permissions(at("dir"), fs::perms(0755));
    const std::string shared = dir.write("tmp/shared", "x");
    fs::permissions(shared, fs::perms(0666));
    EXPECT_TRUE(isOwnFile(file));
    EXPECT_FALSE(isOwnFile(at("link"))) << "a link is never the agent's file";
    EXPECT_FALSE(isOwnFile(shared)) << "writable by others";
    EXPECT_FALSE(isOwnFile(at("dir")));
    EXPECT_TRUE(isOwnDirectory(at("dir")));
    EXPECT_FALSE(isOwnDirectory(at("missing")));
    if (root()) {
        ASSERT_EQ(::chown(file.c_str(), NOBODY, NOBODY), 0);
        EXPECT_FALSE(isOwnFile(file)) << "another owner";
    }
}

TEST_F(OwnFiles, TooDeepATreeIsRefusedRatherThanFollowed) {
    std::string p = at("deep");
    // 120 nested levels, with a link at the bottom. removeEntry must return false, and the
    // canaries must stay untouched.
    for (int i = 0; i < 120; ++i) p += "/d";
    fs::create_directories(p);
    fs::create_symlink(canaryFile, p + "/link");
    EXPECT_FALSE(removeEntry(at("deep")));
    expectCanariesUntouched();
}

// Another account swaps a directory inside the tree for a link to the
// canaries while the agent removes the tree: the removal must never reach
// through the link.
TEST_F(OwnFiles, RemovalNeverFollowsALinkSwappedInMeanwhile) {
    // 200 rounds give the swap many chances to land mid-removal. Each round rebuilds staging/a,
    // with a subdirectory b and 20 files.
    for (int round = 0; round < 200; ++round) {
        const std::string top = at("staging");
        fs::create_directories(top + "/a/b");
        for (int i = 0; i < 20; ++i) dir.write("tmp/staging/a/f" + std::to_string(i), "x");
        std::atomic<bool> stop{false};
        std::thread attacker([&] {
            const std::string victim = top + "/a";
            // Moves a aside, puts a directory link to the canaries in its place, removes the link,
            // and moves a back, over and over until told to stop.
            while (!stop) {
                std::error_code ec;
                fs::rename(victim, top + "/aside", ec);
                fs::create_directory_symlink(dir.file("canary-dir"), victim, ec);
                fs::remove(victim, ec);
                fs::rename(top + "/aside", victim, ec);
            }
        });
        // The return value is ignored because either outcome is accepted. Only the canaries
        // matter.
        removeEntry(top);
        stop = true;
        attacker.join();
        expectCanariesUntouched();
        std::error_code ec;
        fs::remove_all(top, ec);  // whatever the race left
        // Stops at the first failing round rather than repeating the same failure.
        if (HasFailure()) break;
    }
}

}  // namespace
