/*
 * Exercises the storage of one device registration: checking its three values, saving them as
 * device.json, loading them into the poller at start, and deleting them. Tests that touch the disk
 * build a StoreHome, which points HOME and XDG_CONFIG_HOME at a temporary folder, so the store's
 * calls land there and results are read back from disk or from the poller's state. Those variables
 * belong to the whole process, so the StoreHome built last decides where the store works. Failure
 * cases set up the real condition, such as a full tmpfs, a read-only folder or a killed process,
 * and do the risky part in a child process where it would disturb the test itself.
 */
#include "app_context.h"
#include "device_store.h"
#include "json_strict.h"
#include "paths.h"
#include "poller.h"
#include "quillbay_config.h"
#include "registration.h"
#include "support/harness.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using quillbay::Creds;
using quillbay::validate_creds;

// Held as std::string because the tables below build variants of it with +.
const std::string kOrigin(quillbay::config::kServiceOrigin);
const std::string kDevice = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
// Holds both "_" and "-", the two characters in which the URL-safe alphabet differs from plain
// Base64, so each test that saves or loads it covers them too.
const std::string kSecret = "AbCdEfGh_ij-KLmn0123";
const std::string kOtherDevice = "00000000-0000-4000-a000-000000000001";
const std::string kOtherSecret = "ZZZZZZZZZZZZZZZZZZZZZZZZ";

// Runs the store against a private configuration folder.
class StoreHome {
public:
    // Neither folder() nor config_dir() is created here: some tests need them absent, others put a
    // file or a mount in their place. The old values of the variables are not put back on
    // destruction.
    StoreHome()
        : app_(std::make_shared<quillbay::AppContext>(qtest::build_dir())) {
        setenv("HOME", home_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", config_dir().c_str(), 1);
        // Must be registered before any test body runs: poller_creds() and the destructor use the
        // result of try_state without checking it.
        app_->manage(std::make_shared<quillbay::Poller>());
    }
    // The body runs before any member is destroyed, so the app and its poller are still there to
    // be asked for the task.
    ~StoreHome() {
        // Stop any loop a test started, so nothing outlives the folder.
        app_->try_state<quillbay::Poller>()->with_lock([&](quillbay::PollerState& s) {
            if (s.task)
                s.task->cancel();
        });
    }
    std::string home_path() const { return home_.path(); }
    std::string config_dir() const { return home_ / "config"; }
    // Composed by hand instead of asking device_file_path(), so the expected location does not
    // depend on the code under test.
    std::string folder() const { return config_dir() + "/" + std::string(quillbay::config::kAppId); }
    std::string file() const { return folder() + "/device.json"; }
    std::string temp() const { return folder() + "/device.json.tmp"; }
    const quillbay::AppContext& app() const { return *app_; }
    // Copies the credentials out under the lock, so the caller compares a value of its own while a
    // polling loop may be running. Gives nullopt when the poller holds none.
    std::optional<Creds> poller_creds() const {
        std::optional<Creds> out;
        app_->try_state<quillbay::Poller>()->with_lock([&](quillbay::PollerState& s) { out = s.creds; });
        return out;
    }
    // ASSERT_TRUE returns from the enclosing function only, which must return void. A failure here
    // ends this helper and marks the test failed, but the calling test goes on.
    void write_device_file(const std::string& text) const {
        ASSERT_TRUE(quillbay::paths::create_dir_all(folder()));
        qtest::write_file(file(), text);
    }

private:
    // Declared before app_ on purpose: members are destroyed in reverse, so the app is let go
    // first and the folder after it.
    qtest::TempDir home_;
    std::shared_ptr<quillbay::AppContext> app_;
};

// Goes through validate_creds like real input, so tests hold credentials in their normalized form.
// It uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value.
Creds valid(const std::string& device = kDevice, const std::string& secret = kSecret) {
    auto c = validate_creds(kOrigin, device, secret);
    EXPECT_TRUE(c) << c.error();
    return *c;
}

using qtest::StderrCapture;

TEST(ValidateCreds, EveryRuleInOrder) {
    // Compared word for word, so changing one of these messages in the validator means changing it
    // here as well.
    const std::string bad = "Servidor no permitido";
    const std::string bad_device = "Identificador de dispositivo inválido";
    const std::string bad_secret = "Secreto de dispositivo inválido";
    std::string host_part = kOrigin.substr(std::string("https://").size());
    std::string upper = kOrigin;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Several rows pass one check so that another must refuse them. The device with a leading
    // space lacks its last digit and is still 36 characters long, so length alone would let it
    // through. The secret ending in "ñ" has 16 characters in 17 bytes, within the limits, and
    // fails on the alphabet alone. The accepted device rows start the fourth group with 9, a and
    // b; kDevice covers 8.
    struct Case {
        std::string base, device, secret;
        std::string error; // empty: accepted
    } cases[] = {
        { kOrigin, kDevice, kSecret, "" },
        // Base: Unicode white space at both ends, then every trailing slash, go; nothing else is forgiven.
        { kOrigin + "/", kDevice, kSecret, "" },
        { kOrigin + "///", kDevice, kSecret, "" },
        { " \t\r\n" + kOrigin + "/ \n", kDevice, kSecret, "" },
        { "\u00A0\u2003\u3000" + kOrigin + "\u2028\u205F", kDevice, kSecret, "" },
        { "\v" + kOrigin + "\u0085", kDevice, kSecret, "" }, // in White_Space, unlike GLib's isspace
        { "\u200B" + kOrigin, kDevice, kSecret, bad }, // zero-width space is not white space
        { kOrigin + " /", kDevice, kSecret, bad }, // slashes go after trimming, spaces do not return
        { upper, kDevice, kSecret, bad },
        { "http://" + host_part, kDevice, kSecret, bad },
        { kOrigin + ":443", kDevice, kSecret, bad },
        { "https://" + std::string(quillbay::config::kServiceHost) + ":443", kDevice, kSecret, bad },
        { kOrigin + "/api", kDevice, kSecret, bad },
        { kOrigin + "?", kDevice, kSecret, bad },
        { "", kDevice, kSecret, bad },
        { "/", kDevice, kSecret, bad },
        { std::string("\xff") + kOrigin, kDevice, kSecret, bad },
        // Device: canonical lower-case version-4 UUID with the RFC 4122 variant.
        { kOrigin, "3f2b8c1e-9a4d-4e6f-9b7a-1c2d3e4f5a6b", kSecret, "" },
        { kOrigin, "3f2b8c1e-9a4d-4e6f-ab7a-1c2d3e4f5a6b", kSecret, "" },
        { kOrigin, "3f2b8c1e-9a4d-4e6f-bb7a-1c2d3e4f5a6b", kSecret, "" },
        { kOrigin, "3F2B8C1E-9A4D-4E6F-8B7A-1C2D3E4F5A6B", kSecret, bad_device },
        { kOrigin, "{3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b}", kSecret, bad_device },
        { kOrigin, "3f6bc2a76952c9c106f3618a5335e13f", kSecret, bad_device },
        { kOrigin, "3f2b8c1e-9a4d-1e6f-8b7a-1c2d3e4f5a6b", kSecret, bad_device },
        { kOrigin, "3f2b8c1e-9a4d-4e6f-cb7a-1c2d3e4f5a6b", kSecret, bad_device },
        { kOrigin, "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6", kSecret, bad_device },
        { kOrigin, "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6bb", kSecret, bad_device },
        { kOrigin, "3f2b8c1e9-a4d-4e6f-8b7a-1c2d3e4f5a6b", kSecret, bad_device },
        { kOrigin, "3f2b8c1g-9a4d-4e6f-8b7a-1c2d3e4f5a6b", kSecret, bad_device },
        { kOrigin, " 3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6", kSecret, bad_device },
        { kOrigin, "", kSecret, bad_device },
        // Secret: 16 to 256 bytes of the URL-safe Base64 alphabet.
        { kOrigin, kDevice, std::string(15, 'a'), bad_secret },
        { kOrigin, kDevice, std::string(16, 'a'), "" },
        { kOrigin, kDevice, std::string(256, 'Z'), "" },
        { kOrigin, kDevice, std::string(257, 'Z'), bad_secret },
        { kOrigin, kDevice, "AAAA-BBBB_CCCC-0123456789", "" },
        { kOrigin, kDevice, "abcdefghijklmnop=", bad_secret },
        { kOrigin, kDevice, "abcdefghijklmnop+", bad_secret },
        { kOrigin, kDevice, "abcdefghijklmnop/", bad_secret },
        { kOrigin, kDevice, "abcdefgh ijklmnop", bad_secret },
        { kOrigin, kDevice, "abcdefghijklmnoñ", bad_secret },
        { kOrigin, kDevice, " abcdefghijklmnop", bad_secret },
        { kOrigin, kDevice, "", bad_secret },
        // The first failing member decides the text.
        { "nope", "nope", "nope", bad },
        { kOrigin, "nope", "nope", bad_device },
    };
    for (const auto& c : cases) {
        auto result = validate_creds(c.base, c.device, c.secret);
        std::string label = "base=[" + c.base + "] device=[" + c.device + "] secret=[" + c.secret + "]";
        if (c.error.empty()) {
            // ASSERT, not EXPECT: the lines after it read through result, which is undefined when
            // it holds an error. The streamed result.error() is evaluated only when the assertion
            // fails.
            ASSERT_TRUE(result) << label << ": " << result.error();
            // The base is compared with kOrigin and not with the input, since validation trims it:
            // kOrigin + "///" must come back as kOrigin. Device and secret must come back exactly
            // as given.
            EXPECT_EQ(result->base, kOrigin) << label;
            EXPECT_EQ(result->device, c.device) << label;
            EXPECT_EQ(result->secret, c.secret) << label;
        } else {
            ASSERT_FALSE(result) << label;
            EXPECT_EQ(result.error(), c.error) << label;
        }
    }
}

TEST(SaveCreds, WritesTheFiveLineFileWithOwnerOnlyModeCreatingTheFolder) {
    StoreHome home;
    // Not even the parent of the store's folder exists, so the save has to create two levels.
    ASSERT_FALSE(qtest::exists(home.config_dir()));
    auto saved = quillbay::save_creds(home.app(), valid());
    ASSERT_TRUE(saved) << saved.error();
    // Spelled out byte by byte, with two-space indents and no newline at the end. The other tests
    // compare with serialize_creds(), which could not reveal a change in the format itself.
    EXPECT_EQ(qtest::read_file(home.file()),
        "{\n  \"base\": \"" + kOrigin + "\",\n  \"device\": \"" + kDevice + "\",\n  \"secret\": \"" + kSecret
            + "\"\n}");
    struct stat st { };
    ASSERT_EQ(stat(home.file().c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(qtest::exists(home.temp()));

    // A second save replaces the whole file.
    ASSERT_TRUE(quillbay::save_creds(home.app(), valid(kOtherDevice, kOtherSecret)));
    EXPECT_EQ(qtest::read_file(home.file()), quillbay::serialize_creds(valid(kOtherDevice, kOtherSecret)));
}

// Files in the store's folder other than device.json.
size_t temporaries(const StoreHome& home) {
    // Counts by exclusion instead of looking for temp(), so a leftover under any other name is
    // found too. The folder must exist, or directory_iterator throws.
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.folder()))
        n += entry.path().filename() != "device.json";
    return n;
}

TEST(SaveCreds, AStaleTemporaryFileIsReplaced) {
    StoreHome home;
    ASSERT_TRUE(quillbay::paths::create_dir_all(home.folder()));
    qtest::write_file(home.temp(), "half a file from a save that was killed");
    // Without write permission an ordinary user cannot open the leftover for writing. Removing it
    // needs only write permission on the folder, so the save must replace it and not write into
    // it.
    chmod(home.temp().c_str(), 0400);
    auto saved = quillbay::save_creds(home.app(), valid());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(qtest::read_file(home.file()), quillbay::serialize_creds(valid()));
    EXPECT_FALSE(qtest::exists(home.temp()));
}

TEST(SaveCreds, WhereTheFileCannotGoTheSystemTextComesBackAndTheOldFileStays) {
    StoreHome home;
    ASSERT_TRUE(quillbay::save_creds(home.app(), valid()));
    std::string old = qtest::read_file(home.file());

    // The folder exists as a file: nothing can be created in it.
    {
        // Redirects the environment away from home; the inner scope ends this store before the
        // next one is built.
        StoreHome blocked;
        ASSERT_TRUE(quillbay::paths::create_dir_all(blocked.config_dir()));
        qtest::write_file(blocked.folder(), "not a folder");
        auto saved = quillbay::save_creds(blocked.app(), valid());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), quillbay::paths::os_error_text(ENOTDIR));
    }

    // device.json is a folder: the rename fails and no copy of the secret is left behind.
    StoreHome renamed;
    // Creates device.json itself as a folder. The temporary file can still be written beside it,
    // so the failure comes at the last step, when a file is renamed over a folder.
    ASSERT_TRUE(quillbay::paths::create_dir_all(renamed.file()));
    auto saved = quillbay::save_creds(renamed.app(), valid());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), quillbay::paths::os_error_text(EISDIR));
    EXPECT_EQ(temporaries(renamed), 0u);
    // rmdir removes only empty folders, so this also shows that nothing was put inside. The save
    // after it shows that the failed attempt does not block a later one.
    ASSERT_EQ(rmdir(renamed.file().c_str()), 0);
    ASSERT_TRUE(quillbay::save_creds(renamed.app(), valid()));
    EXPECT_EQ(temporaries(renamed), 0u);

    // home.file() is built from that object's own folder, not from the environment, which now
    // points at renamed.
    EXPECT_EQ(qtest::read_file(home.file()), old);
}

using qtest::in_child;

TEST(SaveCreds, AReadOnlyFolderGivesThePermissionError) {
    StoreHome home;
    ASSERT_TRUE(quillbay::save_creds(home.app(), valid()));
    std::string old = qtest::read_file(home.file());
    // Done after the first save, which needs to write there. Without the write bit no new file can
    // be created in the folder, though the existing one can still be reached.
    ASSERT_EQ(chmod(home.folder().c_str(), 0555), 0);
    // The superuser writes into read-only folders, so the save runs as an ordinary user, who must be able
    // to reach the folder.
    ASSERT_EQ(chmod(home.home_path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.config_dir().c_str(), 0755), 0);
    std::string result = in_child([&]() -> std::string {
        if (geteuid() == 0) {
            // The order matters: chown needs the superuser, and once setuid has given up that
            // identity setgid would be refused. The new user even owns the folder, so only the
            // missing write bit stands in the way. The change cannot be undone, hence the child
            // process.
            if (chown(home.folder().c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                return "cannot drop privileges";
        }
        auto saved = quillbay::save_creds(home.app(), valid(kOtherDevice, kOtherSecret));
        return saved ? "saved" : saved.error();
    });
    // The skip is decided here and not in the lambda, because GTEST_SKIP returns without a value.
    if (result == "cannot drop privileges")
        GTEST_SKIP() << "running as the superuser without the right to become another user";
    EXPECT_EQ(result, quillbay::paths::os_error_text(EACCES));
    EXPECT_EQ(qtest::read_file(home.file()), old);
}

TEST(SaveCreds, AFullDiskGivesTheNoSpaceErrorAndKeepsTheOldFile) {
    StoreHome home;
    // The mount covers the parent of the store's folder, so device.json and its temporary file
    // both live on the small disk.
    std::string mount_point = home.config_dir();
    ASSERT_TRUE(quillbay::paths::create_dir_all(mount_point));
    // A small tmpfs in a mount namespace of the child's own, so nothing leaks into the machine's mounts.
    std::string result = in_child([&]() -> std::string {
        if (auto skip = qtest::mount_small_tmpfs(mount_point, "64k"); !skip.empty())
            return skip;
        // Saved while there is still room, so that the second save has an old file to preserve.
        auto first = quillbay::save_creds(home.app(), valid());
        if (!first)
            return "first save: " + first.error();
        qtest::fill_disk(mount_point);
        auto second = quillbay::save_creds(home.app(), valid(kOtherDevice, kOtherSecret));
        // Read in the child because the mount exists only in its namespace; outside, the same path
        // is an empty folder.
        std::string now = qtest::read_file(home.file());
        // Error text and file content travel back as one string, "error|content", so a single
        // comparison checks both.
        return (second ? std::string("saved") : second.error()) + "|" + now;
    });
    // The prefix is 6 characters long, which substr(6) drops to leave the reason. Any other
    // unexpected text falls through and fails the comparison below.
    if (result.starts_with("skip: "))
        GTEST_SKIP() << result.substr(6);
    EXPECT_EQ(result, quillbay::paths::os_error_text(ENOSPC) + "|" + quillbay::serialize_creds(valid()));
}

TEST(SaveCreds, KilledAtAnyMomentLeavesTheOldOrTheNewFileWhole) {
    StoreHome home;
    const Creds a = valid();
    const Creds b = valid(kOtherDevice, kOtherSecret);
    const std::string text_a = quillbay::serialize_creds(a), text_b = quillbay::serialize_creds(b);
    // A file must exist before the first round: a child killed before its first rename would
    // otherwise leave nothing to read.
    ASSERT_TRUE(quillbay::save_creds(home.app(), a));

    // The fixed seed repeats the same pauses on each run, though where a kill lands still depends
    // on the machine.
    std::mt19937 random(12345);
    // Wide enough that kills land in every phase of both saves, whatever one fsync costs on the machine.
    std::uniform_int_distribution<int> pause_us(0, 20000);
    int seen_a = 0, seen_b = 0;
    for (int round = 0; round < 300; ++round) {
        pid_t pid = fork();
        if (pid == 0) {
            // Never leaves the loop, so the child cannot return into the test framework and run
            // the rest of the test a second time. Alternating b and a makes each save change the
            // content.
            for (;;) {
                (void)quillbay::save_creds(home.app(), b);
                (void)quillbay::save_creds(home.app(), a);
            }
        }
        ASSERT_GT(pid, 0);
        usleep(static_cast<useconds_t>(pause_us(random)));
        kill(pid, SIGKILL);
        // Waits until the child is really gone, so nothing can replace the file while it is read
        // below; it also keeps 300 rounds from piling up dead processes.
        waitpid(pid, nullptr, 0);
        std::string now = qtest::read_file(home.file());
        // Only the exact text of one registration passes: an empty, cut or mixed file, or a
        // missing one, matches neither.
        ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": [" << now << "]";
        (now == text_a ? seen_a : seen_b)++;
    }
    // Both states came up, so the kills did land in the middle of saving.
    EXPECT_GT(seen_a, 0);
    EXPECT_GT(seen_b, 0);
    // Runs on whatever the last kill left in the folder, so it must cope with an unfinished
    // temporary file.
    ASSERT_TRUE(quillbay::save_creds(home.app(), b));
    EXPECT_EQ(qtest::read_file(home.file()), text_b);
    // What the killed saves left, secrets included, went with the next save.
    EXPECT_EQ(temporaries(home), 0u);
}

// `object` with one more member first, arrays nested `levels` deep.
std::string nested_extra(const std::string& object, size_t levels) {
    // Drops the opening brace of object and writes its own, so object must start with "{" and have
    // at least one member. With levels = 2, {"base":...} becomes {"extra":[[]],"base":...}, which
    // is three levels deep counting the object.
    return "{\"extra\":" + std::string(levels, '[') + std::string(levels, ']') + "," + object.substr(1);
}

TEST(LoadSavedCreds, KeepsValidFilesAndDeletesInvalidOnes) {
    auto obj = [](const std::string& base, const std::string& device, const std::string& secret) {
        // Inserts the values without escaping, so they must not contain quotes or backslashes.
        return R"({"base": ")" + base + R"(", "device": ")" + device + R"(", "secret": ")" + secret + R"("})";
    };
    const std::string good = obj(kOrigin, kDevice, kSecret);
    // The repeated member carries the same value both times, so it is the repetition that is
    // refused and not a conflict. The array form takes its strings in the order base, device,
    // secret.
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        { "as written", quillbay::serialize_creds(valid()), true },
        { "other order, other spacing",
            R"(  {"secret":")" + kSecret + R"(","device":")" + kDevice + R"(",)" + "\n\t\"base\":\"" + kOrigin
                + "\"}\n\n ",
            true },
        { "extra member",
            R"({"name":"mi compu","base":")" + kOrigin + R"(","device":")" + kDevice + R"(","secret":")"
                + kSecret + R"(","extra":{"a":[1,2,{"b":null}]}})",
            true },
        { "array of three strings", R"([")" + kOrigin + R"(",")" + kDevice + R"(",")" + kSecret + R"("])",
            true },
        { "base with white space and slashes", obj(" " + kOrigin + "//", kDevice, kSecret), true },
        { "member missing", R"({"base":")" + kOrigin + R"(","device":")" + kDevice + R"("})", false },
        { "member repeated",
            R"({"base":")" + kOrigin + R"(","device":")" + kDevice + R"(","secret":")" + kSecret
                + R"(","device":")" + kDevice + R"("})",
            false },
        { "number for a member",
            R"({"base":")" + kOrigin + R"(","device":")" + kDevice + R"(","secret":12345})", false },
        { "null for a member", R"({"base":")" + kOrigin + R"(","device":null,"secret":")" + kSecret + R"("})",
            false },
        { "text after the object", good + " x", false },
        { "a second object", good + good, false },
        { "array of two", R"([")" + kOrigin + R"(",")" + kDevice + R"("])", false },
        { "array of four", R"([")" + kOrigin + R"(",")" + kDevice + R"(",")" + kSecret + R"(","x"])", false },
        { "not JSON", "base=" + kOrigin, false },
        { "empty", "", false },
        { "a string", R"(")" + kOrigin + R"(")", false },
        { "byte-order mark", "\xEF\xBB\xBF" + good, false },
        { "invalid secret", obj(kOrigin, kDevice, "short"), false },
        { "foreign server", obj("https://example.com", kDevice, kSecret), false },
        // Nesting: up to the limit (the object is one level) an extra member is skipped; beyond, the file
        // is not one this program wrote.
        { "extra member nested to the limit", nested_extra(good, quillbay::json::kMaxDepth - 1), true },
        { "extra member nested past the limit", nested_extra(good, quillbay::json::kMaxDepth), false },
        { "extra member nested 200,000 deep", nested_extra(good, 200000), false },
    };
    for (const auto& c : cases) {
        // A new store for each row, so neither the file nor the poller's credentials carry over.
        // Its destructor stops the loop that an accepted file may have started.
        StoreHome home;
        home.write_device_file(c.text);
        StderrCapture err;
        quillbay::registration::load_saved_creds(home.app());
        err.restore();
        EXPECT_EQ(err.text(), "") << c.name;
        if (c.accepted) {
            // The poller gets the normalized values while the file keeps its own text: the row
            // with a leading space and "//" loads as plain kOrigin, yet those bytes stay on disk.
            EXPECT_EQ(home.poller_creds(), valid()) << c.name;
            EXPECT_EQ(qtest::read_file(home.file()), c.text) << c.name << ": the file is never rewritten";
        } else {
            EXPECT_EQ(home.poller_creds(), std::nullopt) << c.name;
            EXPECT_FALSE(qtest::exists(home.file())) << c.name;
        }
    }
}

TEST(LoadSavedCreds, AbsentOrUnreadableFilesAreLeftAloneSilently) {
    {
        StoreHome home;
        StderrCapture err;
        quillbay::registration::load_saved_creds(home.app());
        err.restore();
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(home.poller_creds(), std::nullopt);
        // Loading only looks: it must not create the store's folder along the way.
        EXPECT_FALSE(qtest::exists(home.folder()));
    }
    {
        // A folder where the file should be cannot be read as one.
        StoreHome home;
        // A failure to read is not the same as invalid content: the previous test expects invalid
        // files to be deleted, here whatever sits at the path must stay.
        ASSERT_TRUE(quillbay::paths::create_dir_all(home.file() + "/inside"));
        quillbay::registration::load_saved_creds(home.app());
        EXPECT_EQ(home.poller_creds(), std::nullopt);
        EXPECT_TRUE(qtest::exists(home.file() + "/inside"));
    }
}

TEST(LoadSavedCreds, ABrokenPollerLockDropsTheRegistration) {
    StoreHome home;
    home.write_device_file(quillbay::serialize_creds(valid()));
    auto poller = home.app().try_state<quillbay::Poller>();
    // The exception does not reach the test: with_lock reports it by returning false and leaves
    // the lock broken for good.
    EXPECT_FALSE(
        poller->with_lock([](quillbay::PollerState&) { throw std::runtime_error("holder failed"); }));
    ASSERT_TRUE(poller->broken());
    quillbay::registration::load_saved_creds(home.app());
    // Loading must not mend the lock, so this call is refused as well. The file is valid and
    // stays, although its credentials could not be handed to the poller.
    bool ran = poller->with_lock([](quillbay::PollerState&) {});
    EXPECT_FALSE(ran);
    EXPECT_EQ(qtest::read_file(home.file()), quillbay::serialize_creds(valid()));
}

TEST(RemoveSavedCreds, DeletesTheFileAndIgnoresItsAbsence) {
    StoreHome home;
    ASSERT_TRUE(quillbay::save_creds(home.app(), valid()));
    quillbay::remove_saved_creds(home.app());
    EXPECT_FALSE(qtest::exists(home.file()));
    // The second call finds no file and must simply return.
    quillbay::remove_saved_creds(home.app());
    EXPECT_FALSE(qtest::exists(home.file()));
}

TEST(DeviceFilePath, FollowsTheConfigurationFolderRules) {
    StoreHome home;
    auto path = quillbay::device_file_path(home.app());
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, home.file());
    // A relative XDG_CONFIG_HOME does not count: the home folder's .config is used.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // The same app now gives another path, so the environment has to be read on each call and not
    // remembered from the first.
    path = quillbay::device_file_path(home.app());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path,
        std::string(getenv("HOME")) + "/.config/" + std::string(quillbay::config::kAppId) + "/device.json");
}

} // namespace
