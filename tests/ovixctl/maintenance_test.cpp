// repair and bindctl on the demo machine, and several commands in one run.
#include "demo_fixture.h"

namespace {

// One repair makes two installer runs, one with /U and one without arguments, and names a log for
// each. The JSON form lists the same two under "runs".
TEST(Maintenance, RepairUninstallsThenInstallsWithALogEach) {
    const Outcome text = RunOvixctl({"repair"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out.rfind("repair: the installer ran (", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("quarninstfd.exe /U, log C:\\Windows\\TEMP\\"
                            "quarn-win-driverinstaller-"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("quarninstfd.exe (no arguments), log"), std::string::npos) << text.out;
    // The installer writes this line once per run, so two of them show that the output of both
    // runs was passed on.
    EXPECT_EQ(CountOf(text.out, "quarninstfd (demo): driver package processed"), 2u) << text.out;

    const Json json = OnlyJsonLine(RunOvixctl({"--json", "repair"}));
    EXPECT_EQ(json["status"]["code"], 0);
    EXPECT_EQ(json["runs"].size(), 2u);

    // A second repair tells only of its own installer runs.
    const std::vector<Json> twice = JsonLines(RunOvixctl({"--json", "run", "repair", "repair"}).out);
    // ASSERT rather than EXPECT, because twice[1] must exist before it is read.
    ASSERT_EQ(twice.size(), 2u);
    // Four runs here would mean that the first repair's were carried over.
    EXPECT_EQ(twice[1]["runs"].size(), 2u) << twice[1];
}

// Both commands share one invocation and so one demo machine: the first copies the library, the
// second finds that copy.
TEST(Maintenance, BindctlCopiesTheMissingLibraryOnceThenFindsIt) {
    const Outcome text = RunOvixctl({"run", "bindctl", "bindctl"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("> bindctl\nbind-control library: was missing; a verified copy is "
                            "installed now\n> bindctl\nbind-control library: installed\n"),
              std::string::npos)
        << text.out;

    // A new process starts with the library missing again, hence "copied" and not "installed".
    const Json json = OnlyJsonLine(RunOvixctl({"--json", "bindctl"}));
    EXPECT_EQ(json["result"], "copied");
    EXPECT_EQ(json["value"], 3);
    EXPECT_EQ(json["status"]["code"], 0);
}

// The script mixes in a comment, an empty line and an indented command. The expected text runs
// straight from version's answer to the block command, so the empty line must leave no trace.
TEST(Run, ReadsCommandsFromStandardInput) {
    const Outcome outcome = RunOvixctl({"run", "-"},
                                       "# a session\n"
                                       "version\n"
                                       "\n"
                                       "  block " + kLab + "\n"
                                       "interfaces --json\n");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("> version\nquarnfd driver version 2.6.1420\n> block " + kLab +
                               "\nblocked vEthernet (Lab)\n"),
              std::string::npos)
        << outcome.out;
    // --json on one command of a run applies to that command.
    const size_t last = outcome.out.find("{\"command\":\"interfaces\"");
    // The interfaces command comes last, so everything from here to the end of the output is its
    // one JSON value.
    ASSERT_NE(last, std::string::npos) << outcome.out;
    const Json listed = Json::parse(outcome.out.substr(last));
    EXPECT_EQ(listed["interfaces"][2]["blocked"], true);
}

// With -q the "> " lines and the confirmations of block and capture go, while version's answer
// stays. With -v even a single command is announced, options included.
TEST(Run, QuietKeepsResultsAndVerboseAnnouncesEveryCommand) {
    const Outcome quiet = RunOvixctl({"-q", "run", "block 1", "capture on --all", "version"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "quarnfd driver version 2.6.1420\n");

    const Outcome verbose = RunOvixctl({"version", "-v"});
    EXPECT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_EQ(verbose.out, "> version -v\nquarnfd driver version 2.6.1420\n");
}

// The option may stand before the commands, where it covers them all, or on each command, before
// or after its name.
TEST(Run, JsonAppliesToEveryCommandWhereverItIsGiven) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "--json", "block 1", "version"},
          std::vector<std::string>{"run", "block 1 --json", "--json version"}}) {
        const Outcome outcome = RunOvixctl(args);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        const std::vector<Json> lines = JsonLines(outcome.out);
        ASSERT_EQ(lines.size(), 2u) << outcome.out;
        EXPECT_EQ(lines[0]["command"], "block");
        EXPECT_EQ(lines[1]["command"], "version");
    }
}

// The failed block sets the exit code. What version printed before it stays, and interfaces never
// runs, so no "Ethernet" appears on stdout.
TEST(Run, StopsAtTheFirstFailureWithItsExitCode) {
    const Outcome outcome = RunOvixctl({"run", "version", "block " + kNoSuchInterface, "interfaces"});
    EXPECT_EQ(outcome.exitCode, 19);
    EXPECT_NE(outcome.out.find("driver version"), std::string::npos);
    EXPECT_EQ(outcome.out.find("Ethernet"), std::string::npos) << outcome.out;
}

}  // namespace
