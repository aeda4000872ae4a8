// Script actions: argument building and refusals, and real child processes
// written by each test into its own folder.
#include "events/script.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>

#include "events/child_process.hpp"
#include "events/trigger_fixture.hpp"

namespace tessaline::events {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using triggertest::waitUntil;
using triggertest::writeScript;

// Only the path differs between callers. The destination stays empty, and the other values are
// fixed so that an outcome depends on the path alone.
Event upload(const std::string& path) {
    return Event{.Type = "upload", .User = "alice", .Path = path, .Size = 42, .Protocol = "sftp"};
}

// The timeout counts seconds: the one test that sets it passes 1 and expects "timed out after 1s".
config::TriggerConfig scriptTrigger(const std::string& command, std::vector<std::string> args = {},
                                    int64_t timeout = 0) {
    config::TriggerConfig t;
    t.Name = "run";
    t.Enabled = true;
    t.Events = {"upload"};
    t.Action = {.Type = "script", .Timeout = timeout, .Command = command, .Args = std::move(args)};
    return t;
}

// Entries have to be absolute, cleaned paths, because a command is brought into that form before
// it is looked up in the set.
ScriptSettings allowing(std::set<std::string> commands) {
    return ScriptSettings{.enabled = true, .allowedCommands = std::make_shared<const std::set<std::string>>(commands)};
}

// Nothing cancels the context made here, so a script started this way ends by itself or by its
// timeout. The test of a stopping engine needs to cancel and therefore calls executeScript
// directly.
base::Error run(const config::TriggerConfig& trigger, const Event& event, const ScriptSettings& settings) {
    return executeScript(base::Context::withCancel(base::Context::background()), trigger, event, settings);
}

// Gives success a text of its own, so that a table can hold refusals, failures and successes in
// one string column.
std::string messageOf(const base::Error& err) { return err ? err.message() : "(success)"; }

TEST(SubstituteTemplate, ReplacesPlaceholdersInOnePass) {
    // The path has a folder and a space, so {file} and {path} give different results, and the
    // destination holds a placeholder to show that inserted text stays as it is.
    const Event event{.Type = "rename", .User = "bob", .Path = "in/a b.txt", .Dest = "out/{user}.txt", .Size = 1234};
    // In "{{file}}" the first brace is plain text, then {file} is replaced, and the last brace is
    // plain again. Unknown names and an unclosed brace are copied unchanged.
    const struct {
        const char* text;
        const char* result;
    } cases[] = {
        {"{file}", "a b.txt"},
        {"{path}", "in/a b.txt"},
        {"{user}-{size}-{type}", "bob-1234-rename"},
        {"{dest}", "out/{user}.txt"},  // inserted text is not scanned again
        {"{{file}}", "{a b.txt}"},
        {"{unknown} {file", "{unknown} {file"},
        {"--to={dest}", "--to=out/{user}.txt"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(substituteTemplate(c.text, event), c.result) << c.text;

    EXPECT_EQ(substituteTemplate("{file}", Event{.Path = "in\\c.txt"}), "c.txt") << "backslashes separate too";
    EXPECT_EQ(substituteTemplate("{size}", Event{}), "0");
}

TEST(ExecuteScript, RefusesBeforeStartingAnything) {
    // A relative command is resolved against the working directory, so the text expected for
    // "true" depends on where the tests run.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const ScriptSettings settings = allowing({"/usr/bin/true", "/opt/tools/convert.CMD", "/opt/tools/convert.bat"});
    // The length is given because a string built from the bare literal would end at the NUL byte
    // and hold just "a".
    const std::string nul("a\0b", 3);
    // A leading '-' is refused only when substitution brings it in: "-v" is written in the
    // definition and passes, while "{path}" turning into "-x" is refused as argument 1. The batch
    // script rule applies to ".CMD" as well as ".bat", so the extension's letter case does not
    // matter there, unlike that of the whole command path.
    const struct {
        const char* what;
        config::TriggerConfig trigger;
        Event event;
        std::string message;
    } cases[] = {
        {"blank command", scriptTrigger("  "), upload("a.txt"), "script command is empty"},
        {"not on the list", scriptTrigger("/bin/echo"), upload("a.txt"),
         "command \"/bin/echo\" is not in the allowed-trigger-commands list"},
        {"letter case counts", scriptTrigger("/USR/BIN/TRUE"), upload("a.txt"),
         "command \"/USR/BIN/TRUE\" is not in the allowed-trigger-commands list"},
        {"relative to the working directory", scriptTrigger("true"), upload("a.txt"),
         "command \"" + std::string(cwd) + "/true\" is not in the allowed-trigger-commands list"},
        {"a dash brought in by the file name", scriptTrigger("/usr/bin/true", {"{file}"}), upload("docs/-rf"),
         "argument 0 would start with '-' after substitution"},
        {"arguments count from 0", scriptTrigger("/usr/bin/true", {"-v", "{path}"}), upload("-x"),
         "argument 1 would start with '-' after substitution"},
        {"NUL byte", scriptTrigger("/usr/bin/true", {"{path}"}), upload(nul), "argument 0 contains a NUL byte"},
        {"ampersand for a batch script", scriptTrigger("/opt/tools/convert.CMD", {"x", "{file}"}), upload("a&b.txt"),
         "argument 1 contains characters unsafe for batch scripts"},
        // Past every check: the program is started and is not there.
        {"safe batch argument", scriptTrigger("/opt/tools/convert.bat", {"a b's.txt"}), upload("a.txt"),
         "script failed: fork/exec /opt/tools/convert.bat: file does not exist"},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf(run(c.trigger, c.event, settings)), c.message) << c.what;

    // The copy keeps the list that allows /usr/bin/true, so the switch alone causes this refusal.
    ScriptSettings disabled = settings;
    disabled.enabled = false;
    EXPECT_EQ(messageOf(run(scriptTrigger("/usr/bin/true"), upload("a.txt"), disabled)),
              "script triggers are disabled (enable with --enable-script-triggers)");

    // The string_view leaves out the literal's closing NUL. Looping over the literal itself would
    // also try that byte, which is refused with a different message.
    for (const char unsafe : std::string_view("&|<>^%!\"\r\n();,=")) {
        EXPECT_EQ(messageOf(run(scriptTrigger("/opt/tools/convert.bat", {"{file}"}),
                                upload(std::string("x") + unsafe + "y"), settings)),
                  "argument 0 contains characters unsafe for batch scripts")
            << "character " << int(unsafe);
    }
}

// Dropping "." and the doubled slash gives /usr/bin/../bin/true/, and resolving ".." and the last
// slash gives /usr/bin/true, the listed entry. Success also means that the program really ran.
TEST(ExecuteScript, CommandPathsAreCleanedBeforeTheListIsConsulted) {
    EXPECT_EQ(messageOf(run(scriptTrigger("/usr/./bin//../bin/true/"), upload("a.txt"), allowing({"/usr/bin/true"}))),
              "(success)");
}

TEST(ExecuteScript, ArgumentsArriveWholeAndUnchanged) {
    // The script ends each argument with a NUL byte, which no argument can contain, so an argument
    // split at a space or joined to its neighbour would change the file.
    TempDir dir;
    // Not a batch script, so shell characters pass through as they are.
    const std::string program = writeScript(dir, "args.exe", "printf '%s\\0' \"$@\" > '" + dir.file("args") + "'\n");
    // The last three hold no placeholder and must reach the program literally, with no shell
    // expanding $HOME, the backquotes or the star. "-n" is accepted because its dash comes from
    // the definition.
    const std::vector<std::string> templates = {"{file}", "{path}",   "--user={user}",    "{size}",
                                                "{type}", "a&b;c|d", "$HOME `id` *.txt", "-n"};
    const Event event{.Type = "upload", .User = "O'Brien", .Path = "my docs/it's a \"quoted\" name.txt", .Size = 7};

    ASSERT_EQ(messageOf(run(scriptTrigger(program, templates), event, allowing({program}))), "(success)");
    const std::string expected[] = {"it's a \"quoted\" name.txt",
                                    "my docs/it's a \"quoted\" name.txt",
                                    "--user=O'Brien",
                                    "7",
                                    "upload",
                                    "a&b;c|d",
                                    "$HOME `id` *.txt",
                                    "-n"};
    std::string joined;
    // The character '\0' adds one byte to the argument, whereas the string "\0" would count as
    // empty and add nothing.
    for (const auto& arg : expected) joined += arg + '\0';
    EXPECT_EQ(readFile(dir.file("args")), joined);
}

TEST(ExecuteScript, ReportsHowTheProgramEnded) {
    TempDir dir;
    // Text on the error stream takes the place of the exit status in the message, with surrounding
    // blanks removed and inner runs of whitespace reduced to one space, so the third script
    // reports "oops again". With exit status 0 such text does not make the run a failure.
    const struct {
        const char* name;
        const char* body;  // empty: no such program
        std::string message;
    } cases[] = {
        {"exit3", "exit 3\n", "script failed: exit status 3"},
        {"signal", "kill -TERM $$\n", "script failed: signal: terminated"},
        {"spaces", "printf '  \\n  oops\\tagain \\n\\n' >&2; exit 1\n", "script failed: oops again"},
        {"ok-with-errors", "echo 'only a warning' >&2\n", "(success)"},
        {"missing", "", "script failed: fork/exec " + dir.file("missing") + ": file does not exist"},
    };
    // The missing program is listed too. Otherwise it would be refused by the list and never reach
    // the attempt to start it.
    std::set<std::string> programs;
    for (const auto& c : cases) {
        if (*c.body) writeScript(dir, c.name, c.body);
        programs.insert(dir.file(c.name));
    }
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf(run(scriptTrigger(dir.file(c.name)), upload("a.txt"), allowing(programs))), c.message)
            << c.name;
    }
}

TEST(ExecuteScript, LongErrorOutputIsCutAndKeptOnOneLine) {
    TempDir dir;
    // The script writes 10000 bytes, far more than the message keeps, and the exit status makes
    // the run fail so that the text is reported.
    const std::string program = writeScript(dir, "flood", "yes 'bad thing' | head -c 10000 >&2\nexit 1\n");
    const base::Error err = run(scriptTrigger(program), upload("a.txt"), allowing({program}));

    // Each line has 10 bytes, so the loop stops at 520. The cut at 512 keeps 51 whole lines and
    // the "ba" of the next, and the line breaks then become spaces.
    std::string lines;
    while (lines.size() < 512) lines += "bad thing\n";
    std::string expected = lines.substr(0, 512);
    std::replace(expected.begin(), expected.end(), '\n', ' ');
    EXPECT_EQ(messageOf(err), "script failed: " + expected + "…");
}

TEST(ExecuteScript, ATimeOutKillsTheScriptAndItsChildren) {
    TempDir dir;
    // The background sleep is a child of the script, not of the test. Killing the shell alone
    // would leave it running for 100 seconds, so its process id is written down to be looked up
    // later.
    const std::string program =
        writeScript(dir, "hang", "sleep 100 &\necho $! > '" + dir.file("grandchild") + "'\nsleep 100\n");
    EXPECT_EQ(messageOf(run(scriptTrigger(program, {}, 1), upload("a.txt"), allowing({program}))),
              "script timed out after 1s");

    const std::string pid = readFile(dir.file("grandchild"));
    ASSERT_FALSE(pid.empty());
    const std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    // Gone, or a zombie waiting for whoever adopted it.
    EXPECT_TRUE(waitUntil([&] {
        // In the stat file the state letter follows the program name in parentheses, as in "123
        // (sleep) Z 1". An empty text is taken to mean that the process is gone.
        const std::string text = readFile(stat);
        return text.empty() || text.find(") Z ") != std::string::npos;
    })) << readFile(stat);
}

TEST(ExecuteScript, AStoppingEngineKillsTheScript) {
    TempDir dir;
    // The file shows that the script is running. The exec then replaces the shell with sleep, so a
    // single process remains to be killed.
    const std::string program = writeScript(dir, "wait", "touch '" + dir.file("started") + "'\nexec sleep 100\n");
    const auto engine = base::Context::withCancel(base::Context::background());
    // The call blocks until the script ends, so it needs a thread of its own. The future is
    // declared last and waits in its destructor, which keeps the captured references valid even if
    // an assertion leaves the test early.
    auto outcome = std::async(std::launch::async, [&] {
        return executeScript(engine, scriptTrigger(program), upload("a.txt"), allowing({program}));
    });
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir.file("started")); }));
    // Cancelling after the file has appeared ends a running script; an earlier cancel could have
    // prevented the start instead.
    engine->cancel();
    EXPECT_EQ(messageOf(outcome.get()), "script stopped: trigger engine stopped");
}

TEST(ExecuteScript, TheScriptInheritsNoDescriptorAboveTwo) {
    TempDir dir;
    // The shell lists what its own descriptors point to, and the failing exit status carries that
    // list back inside the error message.
    const std::string program = writeScript(dir, "fds", "readlink /proc/$$/fd/* >&2\nexit 1\n");
    testsupport::writeFile(dir.file("secret"), "x");
    // Opened the way Asio opens sockets: without close-on-exec.
    const int file = ::open(dir.file("secret").c_str(), O_RDONLY);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // A number below 3 would be one of the standard streams, which the child gets anew, and the
    // check would prove nothing.
    ASSERT_GE(file, 3);
    ASSERT_GE(socket, 3);

    const std::string message = messageOf(run(scriptTrigger(program), upload("a.txt"), allowing({program})));
    ::close(file);
    ::close(socket);
    // Standard input is /dev/null and standard output a pipe. An inherited file would add its path
    // to the list and an inherited socket a "socket:" entry.
    EXPECT_TRUE(message.starts_with("script failed: /dev/null pipe:[")) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("socket:"), std::string::npos) << message;
}

TEST(RunProgram, KeepsTheStartOfEachStreamAndDrainsTheRest) {
    TempDir dir;
    // Each stream gets 200000 bytes, more than a pipe holds by default on Linux. If reading
    // stopped at the capture limit, the script would block on its next write and run into the
    // timeout.
    const std::string program = writeScript(
        dir, "talk", "head -c 200000 /dev/zero | tr '\\0' o\nhead -c 200000 /dev/zero | tr '\\0' e >&2\n");
    const ProgramRun outcome =
        runProgram(program, {}, std::chrono::seconds(30), base::Context::withCancel(base::Context::background()));
    EXPECT_FALSE(outcome.err) << outcome.err.message();
    EXPECT_FALSE(outcome.timedOut);
    // What is kept is exactly the limit, and the letters show that the two streams were not mixed.
    EXPECT_EQ(outcome.output, std::string(kCapturedOutputLimit, 'o'));
    EXPECT_EQ(outcome.errors, std::string(kCapturedOutputLimit, 'e'));
}

}  // namespace
}  // namespace tessaline::events
