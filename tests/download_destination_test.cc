#include "download_destination.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace dd = quillbay::download_destination;

// A suggestion counts as made from the data when it equals what follows the type's "/" in the
// address. For "data:text/plain,a.b.c" that text is "plain,a.b.c"; the part before the first dot,
// "plain,a", becomes "Unknown" and the rest stays, giving "Unknown.b.c".
TEST(DownloadName, DataUrlNamesMadeFromTheDataBecomeUnknown) {
    struct Case {
        const char* suggested;
        const char* url;
        const char* expected;
    } cases[] = {
        { "recibo.pdf", "https://localhost/recibo.pdf", "recibo.pdf" },
        // What the engine suggests for a data URL without a name: the text after the type's "/".
        { "octet-stream,hola", "data:application/octet-stream,hola", "Unknown" },
        { "plain;charset=utf-8,hola.txt", "data:text/plain;charset=utf-8,hola.txt", "Unknown.txt" },
        { "plain,a.b.c", "data:text/plain,a.b.c", "Unknown.b.c" },
        { "octet-stream;base64,aG9sYQ==", "data:application/octet-stream;base64,aG9sYQ==", "Unknown" },
        // A name the page chose is kept.
        { "nota.txt", "data:text/plain,hola", "nota.txt" },
        // The type's text without its "," is not a name made from the data.
        { "plain.txt", "data:text/plain,hola", "plain.txt" },
        // Only data URLs: the same shape of name from an https URL stays.
        { "plain,hola", "https://localhost/text/plain,hola", "plain,hola" },
        // No "/" before the first ",": there is no type text to compare.
        { "hola", "data:,hola", "hola" },
        { ",a", "data:,a/b", ",a" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(dd::base_name(c.suggested, c.url), c.expected) << c.suggested << " from " << c.url;
}

// The number goes before the first dot and not the last, which keeps endings such as ".tar.gz"
// whole. In ".config" the first dot is the first character, so the part before it is empty and the
// result begins with a space.
TEST(DownloadName, ExistingNamesAreNumberedBeforeTheFirstDot) {
    struct Case {
        const char* name;
        std::set<std::string> taken;
        const char* expected;
    } cases[] = {
        { "recibo.pdf", {}, "recibo.pdf" },
        { "recibo.pdf", { "recibo.pdf" }, "recibo (1).pdf" },
        { "recibo.pdf", { "recibo.pdf", "recibo (1).pdf" }, "recibo (2).pdf" },
        // A gap is filled: candidates are tried from 1 on.
        { "recibo.pdf", { "recibo.pdf", "recibo (2).pdf" }, "recibo (1).pdf" },
        { "informe.final.pdf", { "informe.final.pdf" }, "informe (1).final.pdf" },
        { "LEEME", { "LEEME" }, "LEEME (1)" },
        { ".config", { ".config" }, " (1).config" },
        { "Unknown", { "Unknown", "Unknown (1)", "Unknown (2)" }, "Unknown (3)" },
        { "año €.tar.gz", { "año €.tar.gz" }, "año € (1).tar.gz" },
    };
    for (const auto& c : cases) {
        // The callback stands in for the disk and answers whether a full path is in use. With
        // "recibo.pdf" and "recibo (2).pdf" taken, it says yes to the plain name and no to "recibo
        // (1).pdf", so the search ends there without reaching 2.
        auto path = dd::first_free_path("/descargas", c.name, [&](const std::string& p) {
            return p.starts_with("/descargas/")
                && c.taken.contains(p.substr(std::string("/descargas/").size()));
        });
        EXPECT_EQ(path, std::string("/descargas/") + c.expected) << c.name;
    }
}

TEST(DownloadName, NamesTooLongForTheFileSystemAreShortenedOnACharacterBoundary) {
    // A realistic title: 249 characters, 259 bytes.
    const std::string title
        = "Informe de gestion y evaluación del año 2026-27 sobre la situacion economica, la "
          "educación pública, la atención medica y la organización de las comisiones de "
          "acción vecinal en la región, con la revisión de las decisiones y conclusiones "
          "de la reunión";
    ASSERT_EQ(title.size(), 259u);
    auto repeat = [](std::string_view piece, size_t times) {
        std::string out;
        for (size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    const std::string a249 = std::string(249, 'a');
    struct Case {
        std::string name;
        std::set<std::string> taken;
        std::string expected;
    } cases[] = {
        { title + ".pdf", {}, title.substr(0, 251) + ".pdf" },
        { title + ".pdf", { title.substr(0, 251) + ".pdf" }, title.substr(0, 247) + " (1).pdf" },
        // 253 bytes fit as they are; the second copy loses two bytes of its stem, the eleventh three.
        { a249 + ".pdf", {}, a249 + ".pdf" },
        { a249 + ".pdf", { a249 + ".pdf" }, std::string(247, 'a') + " (1).pdf" },
        { a249 + ".pdf",
            { a249 + ".pdf", std::string(247, 'a') + " (1).pdf", std::string(247, 'a') + " (2).pdf",
                std::string(247, 'a') + " (3).pdf", std::string(247, 'a') + " (4).pdf",
                std::string(247, 'a') + " (5).pdf", std::string(247, 'a') + " (6).pdf",
                std::string(247, 'a') + " (7).pdf", std::string(247, 'a') + " (8).pdf",
                std::string(247, 'a') + " (9).pdf" },
            std::string(246, 'a') + " (10).pdf" },
        // A character of two, three or four bytes across the cut goes whole.
        { repeat("é", 200) + ".pdf", {}, repeat("é", 125) + ".pdf" },
        { repeat("€", 100) + ".pdf", {}, repeat("€", 83) + ".pdf" },
        { "a" + repeat("😀", 80) + ".pdf", {}, "a" + repeat("😀", 62) + ".pdf" },
        // No extension: the whole name is the stem.
        { repeat("ñ", 300), {}, repeat("ñ", 127) },
        { repeat("ñ", 300), { repeat("ñ", 127) }, repeat("ñ", 125) + " (1)" },
        // An extension that leaves no room keeps its last part; the rest counts as stem.
        { "informe." + std::string(300, 'x') + ".pdf", {}, "informe." + std::string(243, 'x') + ".pdf" },
        { "informe." + std::string(300, 'x') + ".pdf", { "informe." + std::string(243, 'x') + ".pdf" },
            "informe." + std::string(239, 'x') + " (1).pdf" },
        // ... unless that part is long too.
        { "a." + std::string(300, 'x'), {}, "a." + std::string(253, 'x') },
        // Bytes that are not UTF-8 are cut where the limit falls, however many stray continuation
        // bytes lie before it: the name never shrinks to nothing.
        { std::string(300, '\x80'), {}, std::string(255, '\x80') },
        { std::string(300, '\x80'), { std::string(255, '\x80') }, std::string(251, '\x80') + " (1)" },
        { "." + std::string(300, '\xA0'), {}, "." + std::string(254, '\xA0') },
    };
    for (const auto& c : cases) {
        auto path = dd::first_free_path("/descargas", c.name, [&](const std::string& p) {
            return p.starts_with("/descargas/")
                && c.taken.contains(p.substr(std::string("/descargas/").size()));
        });
        std::string name = path.substr(std::string("/descargas/").size());
        EXPECT_EQ(name, c.expected) << c.name.size() << " bytes: " << c.name;
        EXPECT_LE(name.size(), dd::kMaxNameBytes) << c.name;
    }
}

TEST(UserDirs, DownloadEntryWithHomeExpanded) {
    struct Case {
        const char* text;
        const char* home;
        // An empty optional means that no usable entry was found, which is different from an entry
        // naming some folder.
        std::optional<std::string> expected;
    } cases[] = {
        { "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", "/home/ana", "/home/ana/Descargas" },
        { "# comentario\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_DOWNLOAD_DIR=\"$HOME/Bajadas\"\n",
            "/home/ana", "/home/ana/Bajadas" },
        { "XDG_DOWNLOAD_DIR=\"/srv/descargas\"", "/home/ana", "/srv/descargas" },
        { "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ana", "/home/ana" },
        { "  XDG_DOWNLOAD_DIR = \"$HOME/D\"\n", "/home/ana", "/home/ana/D" },
        { "XDG_DOWNLOAD_DIR=\"$HOME/Mis \\\"cosas\\\"\"\n", "/home/ana", "/home/ana/Mis \"cosas\"" },
        // The last entry counts, as when the file is read by a shell.
        { "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/home/ana", "/b" },
        // Not usable: relative, another variable, commented out, unquoted, unterminated, no home.
        { "XDG_DOWNLOAD_DIR=\"Descargas\"\n", "/home/ana", std::nullopt },
        { "XDG_DOWNLOAD_DIR=\"$HOMEX/Descargas\"\n", "/home/ana", std::nullopt },
        { "XDG_DOWNLOAD_DIRS=\"/x\"\n", "/home/ana", std::nullopt },
        { "#XDG_DOWNLOAD_DIR=\"/x\"\n", "/home/ana", std::nullopt },
        { "XDG_DOWNLOAD_DIR=/x\n", "/home/ana", std::nullopt },
        { "XDG_DOWNLOAD_DIR=\"/x\n", "/home/ana", std::nullopt },
        { "XDG_DOWNLOAD_DIR=\"$HOME/D\"\n", "", std::nullopt },
        { "", "/home/ana", std::nullopt },
    };
    // The row with "cosas" also covers unescaping: the file holds a backslash before each inner
    // quote, and the result holds the quotes alone. "$HOMEX" is refused because only the whole
    // name HOME is expanded.
    for (const auto& c : cases)
        EXPECT_EQ(dd::parse_download_dir(c.text, c.home), c.expected) << c.text;
}

// The folder as the running program finds it: environment, files on disk, current directory.
class DownloadFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous values are kept as optionals, so that TearDown can tell a variable that was
        // unset from one set to an empty string.
        for (const char* name : { "HOME", "XDG_CONFIG_HOME" }) {
            const char* v = std::getenv(name);
            // Copied into a string because the pointer from getenv may stop being valid once the
            // variable is changed below.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // With a null buffer and size 0, getcwd allocates the result itself, so it has to be freed
        // after the copy.
        char* cwd = getcwd(nullptr, 0);
        saved_cwd_ = cwd;
        free(cwd);
        setenv("HOME", home_.path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        mkdir((home_ / ".config").c_str(), 0700);
        mkdir((home_ / "otra").c_str(), 0700);
        // The current directory is a different temporary folder from the home, so a fallback to it
        // cannot be mistaken for a path under the home.
        ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // Leaves the temporary folder before the members are destroyed, so the process is not left
        // standing in a deleted directory.
        ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
    }
    qtest::TempDir home_;
    qtest::TempDir cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::string saved_cwd_;
};

TEST_F(DownloadFolder, ReadsUserDirsOfTheConfigurationHomeElseUsesTheCurrentDirectory) {
    // The two files name different folders, so the result alone shows which of them was read.
    qtest::write_file(home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n");
    qtest::write_file(home_ / "otra/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (home_ / "desde-otra") + "\"\n");
    EXPECT_EQ(dd::download_folder(), home_ / "Descargas");

    setenv("XDG_CONFIG_HOME", (home_ / "otra").c_str(), 1);
    EXPECT_EQ(dd::download_folder(), home_ / "desde-otra");

    // A relative configuration home is not one: back to ~/.config.
    setenv("XDG_CONFIG_HOME", "otra", 1);
    // The current directory has no "otra", so accepting the relative value would find no file and
    // yield the current directory instead.
    EXPECT_EQ(dd::download_folder(), home_ / "Descargas");

    // No entry for downloads, or no file: the current directory.
    unsetenv("XDG_CONFIG_HOME");
    // This replaces the earlier content: the file still exists and can be read, but has no entry
    // for downloads.
    qtest::write_file(home_ / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Musica\"\n");
    EXPECT_EQ(dd::download_folder(), cwd_.path());
    ::remove((home_ / ".config/user-dirs.dirs").c_str());
    EXPECT_EQ(dd::download_folder(), cwd_.path());
}

TEST_F(DownloadFolder, AConfiguredFolderThatWasRemovedIsMadeAgain) {
    qtest::write_file(home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Bajadas/2026\"\n");
    ASSERT_FALSE(qtest::exists(home_ / "Bajadas"));
    // Two levels are missing, "Bajadas" and "2026" inside it, and propose must create both before
    // it returns, since a file cannot be created in a folder that does not exist.
    EXPECT_EQ(dd::propose("recibo.pdf", "https://localhost/r"), home_ / "Bajadas/2026/recibo.pdf");
    struct stat st { };
    ASSERT_EQ(stat((home_ / "Bajadas/2026").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Each "/" turns into "_", so "../../.bashrc" with its two slashes becomes ".._.._.bashrc", a
// single plain name. The names "." and ".." contain no slash but stand for directories, so they
// are replaced whole, as is an empty name. A leading dot alone is kept.
TEST(DownloadName, NamesFromTheServerStayInsideTheFolder) {
    struct Case {
        const char* suggested;
        const char* expected;
    } cases[] = {
        { "recibo.pdf", "recibo.pdf" },
        { "../../.bashrc", ".._.._.bashrc" },
        { "/etc/passwd", "_etc_passwd" },
        { "..", "Unknown" },
        { ".", "Unknown" },
        { "", "Unknown" },
        { ".oculto", ".oculto" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(dd::safe_file_name(c.suggested), c.expected) << c.suggested;
}

TEST_F(DownloadFolder, ProposalSkipsNamesInUseOnDisk) {
    qtest::write_file(home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n");
    mkdir((home_ / "Descargas").c_str(), 0700);
    EXPECT_EQ(dd::propose("recibo.pdf", "https://localhost/r"), home_ / "Descargas/recibo.pdf");
    qtest::write_file(home_ / "Descargas/recibo.pdf", "1");
    // The disk is consulted on each call, so the file just written changes the answer to the same
    // question.
    EXPECT_EQ(dd::propose("recibo.pdf", "https://localhost/r"), home_ / "Descargas/recibo (1).pdf");
    // A link that points nowhere still holds its name.
    ASSERT_EQ(symlink("/no/existe", (home_ / "Descargas/recibo (1).pdf").c_str()), 0);
    // A check that followed the link would report nothing there and offer "recibo (1).pdf" again;
    // the link itself has to count.
    EXPECT_EQ(dd::propose("recibo.pdf", "https://localhost/r"), home_ / "Descargas/recibo (2).pdf");
    // The whole path at once: the data rule turns the suggestion into "Unknown", and as nothing in
    // the folder has that name, no number is added.
    EXPECT_EQ(
        dd::propose("octet-stream,hola", "data:application/octet-stream,hola"), home_ / "Descargas/Unknown");
}

} // namespace
