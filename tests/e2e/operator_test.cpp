// The words an operator runs by hand — version, help, check, status — and the
// bundle target, with the built agent against the development server.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>

#include "tests/support/e2e.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

// Runs the agent with `args` to its end; fails the test if it does not end.
struct Outcome {
  // Holds -1 until a run has ended. A program's exit status lies between 0 and 255, so -1 cannot
  // equal a status that a table row expects.
  int status = -1;
  // Standard output and standard error are kept apart here, so that a test can demand words on one
  // and silence on the other. Again, further down, gives them as one text.
  std::string out, err;
};
// An entry of `env` with std::nullopt leaves that variable unset for the run, which is not the
// same as setting it to an empty string.
Outcome RunAgent(Agent& agent, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {}) {
  agent.Start(env, args);
  // The wait comes before the outputs are read for the result: what is read from a program still
  // running could stop in the middle of a line.
  std::optional<int> status = agent.Wait(60s);
  // EXPECT and not ASSERT, because an ASSERT returns without a value and so does not compile in a
  // function that gives back an Outcome. After a timeout the caller goes on with status -1 and the
  // partial output, and its own comparisons fail as well.
  EXPECT_TRUE(status.has_value()) << "the agent did not end: " << agent.Stdout();
  return {status.value_or(-1), agent.Stdout(), agent.Stderr()};
}

// Every file and directory under `dir`, as paths relative to it.
std::set<std::string> Listing(const fs::path& dir) {
  // A directory is walked in no fixed order, so the paths go into a sorted set, and two listings
  // compare equal when they hold the same names. Contents, sizes and modes are not recorded: a
  // file rewritten under its old name does not show.
  std::set<std::string> all;
  // The walk does not go into directories reached through symbolic links. fs::relative resolves
  // links on both sides, so a link under `dir` is listed by the path it leads to.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    all.insert(fs::relative(e.path(), dir).string());
  return all;
}

// `text` with each {name} of `marks` put in its place.
std::string Filled(std::string text, const std::map<std::string, std::string>& marks) {
  // The marks are replaced one name after another in the map's order, so a value holding a mark of
  // a later name would have that replaced too. A mark that `marks` does not name stays as it is.
  // The callers rely on this for {any}, for {yaml} in the precheck rows and for ${COLLECTOR}; the
  // braces of YAML's flow style are left alone for the same reason.
  for (const auto& [name, value] : marks) {
    const std::string mark = "{" + name + "}";
    // The search goes on behind the value just put in, so a value that contains its own mark
    // cannot make the loop endless. With www = /t, "{www}/a {www}/b" becomes "/t/a {www}/b" and
    // the search resumes at 2; the next mark is found at 5, and after it the search from 7 finds
    // nothing.
    for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += value.size()) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

TEST(OperatorTest, VersionHelpAndWordsStillRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The agent's own help text is what the rows for --help and -h expect. They prove that the three
  // spellings print the same; what the text says is checked by the loop at the end.
  const std::string help = [] {
    Agent agent;
    return RunAgent(agent, {"help"}).out;
  }();
  // The words are matched exactly, so Version with a capital is refused although version is known.
  // A refusal exits with 2, says why on standard error and leaves standard output empty. An
  // argument after --version is passed over.
  const Case cases[] = {
      {{"version"}, 0, std::string("quendril-agent ") + QUENDRIL_VERSION + "\n", ""},
      {{"--version", "extra"}, 0, std::string("quendril-agent ") + QUENDRIL_VERSION + "\n", ""},
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"Version"}, 2, "", "⚠️ Unsupported command: Version\n"},
      {{"-v"}, 2, "", "⚠️ Unsupported command: -v\n"},
      {{"status", "--yaml"}, 2, "", "⚠️ Unsupported option: --yaml\n"},
  };
  for (const Case& c : cases) {
    // A fresh agent for each row, for which the test writes neither .env nor certificates.yaml:
    // these words have to be answered, or refused, without a configuration.
    Agent agent;
    Outcome run = RunAgent(agent, c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
  }
  // One line per word, each saying what it does.
  for (const char* word :
       {"install", "uninstall", "start", "stop", "check", "status", "status --json", "version", "help"}) {
    // The pattern wants a line of its own: two spaces, the word, at least one space, then a
    // description beginning with a small letter. This keeps status from being satisfied by the
    // line of status --json, because after the spaces comes a hyphen where a letter is wanted.
    EXPECT_TRUE(std::regex_search(help, std::regex("\n  " + std::string(word) + " +[a-z][^\n]+\n"))) << word;
  }
}

// The packaged service's start-up check: silent with a configuration the
// agent can start with; otherwise one line per reason, at error priority in
// the journal, and exit status 1. The agent's own start is not touched.
TEST(OperatorTest, PrecheckSaysWhyTheServiceWouldNotStart) {
  // Precheck has to accept this although no server of the test listens at that address: it judges
  // what the files say and does not need an answer from API_URL.
  const std::string sound = "API_URL=http://127.0.0.1:1\nAPI_TOKEN=t\n";
  struct Case {
    const char* name;
    const char* env;   // config/.env; nullptr: none
    const char* yaml;  // config/certificates.yaml; nullptr: none
    std::map<std::string, std::optional<std::string>> environment;
    int status;
    std::string err;  // {base}: the base directory
  };
  // A value that is there but empty counts as not set: `API_TOKEN=` gets the same line as the
  // API_URL that is commented out. Both are told in one run, since an operator who fixes one would
  // otherwise meet the other at the next start. An empty certificates.yaml is accepted, while a
  // missing one is a reason not to start.
  const Case cases[] = {
      {"configured", sound.c_str(), "certificates: []\n", {}, 0, ""},
      {"the settings from the service's environment",
       "# none here\n",
       "",
       {{"API_URL", "http://h"}, {"API_TOKEN", "t"}},
       0,
       ""},
      {"no .env",
       nullptr,
       "",
       {},
       1,
       "<3>quendril-agent: not started: open {base}/config/.env: no such file or directory\n"},
      {"a bad line",
       "API_URL=http://h\nAPI_TOKEN=t\nAPI nope\n",
       "",
       {},
       1,
       "<3>quendril-agent: not started: {base}/config/.env: line 3: expected '=' after API\n"},
      {"unconfigured, as the package ships it",
       "# API_URL=\nAPI_TOKEN=\n",
       "",
       {},
       1,
       "<3>quendril-agent: not started: API_URL is not set: set it in {base}/config/.env\n"
       "<3>quendril-agent: not started: API_TOKEN is not set: set it in {base}/config/.env\n"},
      {"no certificates.yaml",
       sound.c_str(),
       nullptr,
       {},
       1,
       "<3>quendril-agent: not started: open {base}/config/certificates.yaml: no such file or directory\n"},
      {"a malformed certificates.yaml",
       sound.c_str(),
       "certificates:\n  - id: [\n",
       {},
       1,
       "<3>quendril-agent: not started: {base}/config/certificates.yaml: {yaml}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    // A null pointer leaves the file unwritten, which differs from the empty string: that writes
    // an empty file.
    if (c.env != nullptr) agent.WriteEnv(c.env);
    if (c.yaml != nullptr) agent.WriteCertificatesYaml(c.yaml);
    // The file has to exist before StreamId can name it, and the agent must then write to this
    // same file. JOURNAL_STREAM identifies a stream by device and inode, not by path, so a file
    // made anew in its place would no longer count as the journal and the <3> would be missing.
    WriteFile(agent.StderrFile(), "", 0600);
    // A copy, because the rows are const and the stream's name is known only once this row's agent
    // exists.
    auto environment = c.environment;
    environment["JOURNAL_STREAM"] = StreamId(agent.StderrFile());
    Outcome run = RunAgent(agent, {"precheck"}, environment);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // Just {base} is filled in. {yaml} stays in the text on purpose and is looked for next, to
    // tell the row whose ending cannot be compared word for word.
    std::string want = Filled(c.err, {{"base", agent.BaseDir().string()}});
    // The YAML reader's own words are its own.
    if (const size_t at = want.find("{yaml}"); at != std::string::npos) {
      // What stands before the mark must open the output exactly, priority and path included.
      // After it, "yaml: line " anywhere is enough, so neither the line number nor the reader's
      // reason is pinned down.
      EXPECT_TRUE(run.err.starts_with(want.substr(0, at)) && run.err.find("yaml: line ") != std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.err, want);
    }
  }

  // Where config/ is a link, as the package makes it, the lines name the
  // files where the operator edits them.
  Agent agent;
  TempDir etc;
  // create_directory_symlink fails when the name is already taken, so whatever stands at config is
  // removed first.
  fs::remove_all(agent.BaseDir() / "config");
  fs::create_directory_symlink(etc.path(), agent.BaseDir() / "config");
  // Written after the link is made, so that .env lands in `etc`. The expected lines name it there
  // and not under the agent's base directory.
  agent.WriteEnv("API_URL=http://h\nAPI TOKEN\n");
  Outcome run = RunAgent(agent, {"precheck"});
  EXPECT_EQ(run.status, 1);
  // Two reasons from one run: a .env that does not load does not keep certificates.yaml from being
  // looked at. There is no <3> in front, because this run is not given a JOURNAL_STREAM that names
  // its standard error.
  EXPECT_EQ(run.err, "quendril-agent: not started: " + etc.str() + "/.env: line 2: expected '=' after API\n" +
                         "quendril-agent: not started: open " + etc.str() +
                         "/certificates.yaml: no such file or directory\n");
}

// What the package's removal runs to take the retired agent's metrics file
// away: the file is named as the agent itself reads .env (a comment after the
// value, a variable, quotes, a name relative to the base directory), which the
// removal script's own reading got wrong and so left the file, and its alert,
// behind. A file that is not the agent's stays.
// The word check runs in the service's sandbox: a line per finding, for check
// to read, about every target in use or one by its places; its settings from
// the environment where .env does not load; nothing changed.
TEST(OperatorTest, ProbeSaysAFindingPerLine) {
  TempDir www;
  WriteFile(www / "a.pem", "A\n");
  const std::string targets =
      "certificates:\n"
      "  - id: 3\n"
      "    installations:\n"
      "      - {id: ok, type: bundle, config: {path: '{www}/a.pem', reload: 'true', test: 'true'}}\n"
      "      - {id: bad, type: bundle, config: {path: '{www}/a.pem', reload: 'no-such-reload', test: "
      "'echo broken >&2; exit 2'}}\n";
  // A line has seven fields parted by tabs: the outcome, what was looked at, the two places, the
  // subject, the message and a detail. The places count from zero, so 0 and 1 mean the first
  // certificate entry and its second target. The detail is empty here, which leaves a tab just
  // before the newline.
  const std::string found =
      "problem\tfinding\t0\t1\treload\t{yaml}:5: certificate 3, target bad (bundle): reload: no-such-reload "
      "is "
      "not found on PATH\t\n";
  const std::string passed =
      "passed\ttest\t0\t0\ttest\t{yaml}:4: certificate 3, target ok (bundle): test \"true\" passes\t\n";
  // The last field carries the exit status and what the test command wrote, standard error
  // included. The newline that echo adds is not kept, so the record still ends after a single one.
  const std::string failed =
      "failed\ttest\t0\t1\ttest\t{yaml}:5: certificate 3, target bad (bundle): test \"echo broken >&2; exit "
      "2\" "
      "fails\texit status 2; its output: broken\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Findings come before the results of tests. Given the places 0 and 1, probe leaves out target
  // ok, whose line would be `passed`. Exit status 0 means that the probe did its work, even where
  // a target failed; 2 is kept for arguments it cannot use.
  const Case cases[] = {
      {"every target in use", {"probe"}, 0, found + passed + failed, ""},
      {"one target", {"probe", "0", "1"}, 0, found + failed, ""},
      {"a place that is no number",
       {"probe", "0", "x"},
       2,
       "",
       "probe: a target is given by two places, its entry's and its own, not 0 x\n"},
      {"one place", {"probe", "0"}, 2, "", "probe: takes no arguments, or two places\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    // Both the configuration and the expected output are filled from the same marks, which need
    // this row's agent because its base directory is part of the path.
    const std::map<std::string, std::string> marks = {
        {"www", www.str()}, {"yaml", (agent.BaseDir() / "config/certificates.yaml").string()}};
    agent.WriteCertificatesYaml(Filled(targets, marks));
    // Taken after the configuration is written and before the run, so that a difference afterwards
    // can come only from what happened in between.
    const std::set<std::string> before = Listing(agent.BaseDir());
    // A fixed PATH makes the finding about no-such-reload independent of the PATH the tests were
    // started with.
    Outcome run = RunAgent(agent, c.args, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, Filled(c.out, marks));
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(Listing(agent.BaseDir()), before) << "probe wrote into the base directory";
  }
}

TEST(OperatorTest, RemoveMetricsFindsTheFileAsTheAgentReadsItsSetting) {
  // The rows with this content expect the file to go. The last row points the setting at a file in
  // the same way but fills it with another program's metrics, and there it has to stay: being
  // named by METRICS_FILE is not enough to be deleted.
  const std::string agents =
      "# HELP quendril_agent_info The agent's version.\n# TYPE quendril_agent_info gauge\n"
      "quendril_agent_info{version=\"v1\"} 1\n";
  struct Case {
    const char* name;
    std::string env;   // config/.env, {dir} the collector's folder
    std::string file;  // where the setting leads, {dir} or {base}
    std::string content;
    bool removed;
  };
  // In the row with a variable, the test fills {dir} but leaves ${COLLECTOR} for the agent to
  // expand. With a folder /c, .env holds `COLLECTOR=/c` and `METRICS_FILE=${COLLECTOR}/q.prom`,
  // and the file to be removed is /c/q.prom.
  const Case cases[] = {
      {"a comment after the value", "METRICS_FILE={dir}/q.prom # for node_exporter\n", "{dir}/q.prom", agents,
       true},
      {"a variable", "COLLECTOR={dir}\nMETRICS_FILE=${COLLECTOR}/q.prom\n", "{dir}/q.prom", agents, true},
      {"quoted, then a comment", "METRICS_FILE=\"{dir}/q.prom\"  # quoted\n", "{dir}/q.prom", agents, true},
      {"relative to the base directory", "METRICS_FILE=q.prom\n", "{base}/q.prom", agents, true},
      {"another program's file", "METRICS_FILE={dir}/q.prom\n", "{dir}/q.prom", "# HELP node_load1 x\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    TempDir collector;
    const std::map<std::string, std::string> marks = {{"dir", collector.str()},
                                                      {"base", agent.BaseDir().string()}};
    agent.WriteEnv("API_URL=http://127.0.0.1:1\nAPI_TOKEN=t\n" + Filled(c.env, marks));
    const fs::path file = Filled(c.file, marks);
    WriteFile(file, c.content);
    // METRICS_FILE is unset for the run, because a value in the environment takes precedence over
    // .env, and the rows are about how .env is read.
    Outcome run = RunAgent(agent, {"remove-metrics"}, {{"METRICS_FILE", std::nullopt}});
    EXPECT_EQ(run.status, 0);
    // Silent in both outcomes, whether the file is removed or left in place.
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(fs::exists(file), !c.removed);
  }
}

// Two certificates with four targets, the counts that soundYaml repeats, so a change here needs
// one there. The two Windows kinds name no file under {www}, but they do need PowerShell on the
// PATH.
const std::string kSoundTargets =
    "certificates:\n"
    "  - id: 42\n"
    "    installations:\n"
    "      - id: web-1\n"
    "        type: apache\n"
    "        config:\n"
    "          fullchain_path: {www}/full.pem\n"
    "          key_path: {www}/key.pem\n"
    "          reload: nginx -s reload\n"
    "      - {id: edge, type: bundle, config: {path: '{www}/edge.pem', reload: 'true'}}\n"
    "  - id: 57\n"
    "    installations:\n"
    "      - {id: mail, type: windows_exchange}\n"
    "      - {id: portal, type: iis, config: {site: Default Web Site}}\n";

// Each problem the check finds, in a configuration that has it; the first row
// is sound. Every row checks the whole output, that no task was taken and that
// nothing was written.
TEST(CheckTest, EveryFindingInOneTableOfConfigurations) {
  // Both servers live through the whole table and are given one task each before it. The closing
  // loop looks at those same tasks, so a single row that took one would be caught there.
  DevServer http, https(DevServerOptions{.tls = true});
  http.AddTask(42, "CERT_INSTALL");
  https.AddTask(42, "CERT_INSTALL");
  TempDir www, bin;
  // The programs of the Windows kinds, which a sound host of those targets has.
  WriteScript(bin / "powershell", "exit 0\n");
  WriteScript(bin / "iisreset", "exit 0\n");
  // `bin` comes first so that its scripts are found before programs of the same name. The two sbin
  // directories are added because servers such as nginx are commonly installed there, and a user's
  // PATH may lack them.
  const std::string path = bin.str() + ":/usr/sbin:/sbin:" + std::string(std::getenv("PATH"));
  // The files that targets with a test hold now, beside www, which check must leave empty.
  TempDir held;
  // Files a.pem and b.pem are made and c.pem is not: the row about targets' tests needs one target
  // whose file is not there yet, so that its test is skipped.
  WriteFile(held / "a.pem", "A\n");
  WriteFile(held / "b.pem", "B\n");

  const std::string soundEnv = "API_URL={url}\nAPI_TOKEN=agent-token\n";
  // Ends with the file's own count line, for rows whose problems lie elsewhere.
  const std::string soundYaml = "ok      {base}/config/certificates.yaml: 2 certificates, 4 targets\n";
  struct Case {
    const char* name;
    // std::nullopt means that the file is not written at all.
    std::optional<std::string> env, yaml;
    // Picks the server whose address {url} stands for: the one over HTTPS when true, the plain one
    // otherwise.
    bool tls;
    std::string want;  // the whole output; {any} matches the rest of its line
    // Laid over the environment that the loop prepares. An entry with std::nullopt takes a
    // variable away, as the rows about untrusted certificates do with SSL_CERT_FILE.
    std::map<std::string, std::optional<std::string>> environment{};
    // Words that follow `check` on the command line.
    std::vector<std::string> args{};
    // The defaults are modes that check finds nothing wrong with, so a row names modes only when
    // they are its subject.
    unsigned envMode = 0600, yamlMode = 0600;
  };
  // The lines come in a fixed order: settings, certificates.yaml and its targets, the server, the
  // count. A failed part does not end the check, but what depends on it is told as skipped:
  // without .env there is no API_URL, and so no heartbeat. The count takes in `problem` lines and
  // leaves out `warning` and `skipped`, so the row with two bad targets and a reload that cannot
  // be judged ends with 2 problems. The last row's eleven come from eight places, because one
  // entry can have several.
  const Case cases[] = {
      {"sound, over HTTPS", soundEnv, kSoundTargets, true,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "ok      server: heartbeat accepted at {url}/heartbeat\n"
           "check: no problems\n"},
      // The metrics file is written whole beside the old one: its folder must be there.
      {"METRICS_FILE in a folder that does not exist", soundEnv + "METRICS_FILE=no-such-dir/agent.prom\n",
       kSoundTargets, false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "problem METRICS_FILE: directory {base}/no-such-dir does not exist: the agent cannot write "
           "{base}/no-such-dir/agent.prom\n"
           "ok      server: heartbeat accepted at {url}/heartbeat\n"
           "check: 1 problem\n"},
      {"METRICS_FILE in a folder that is there", soundEnv + "METRICS_FILE=config/agent.prom\n", kSoundTargets,
       false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "ok      server: heartbeat accepted at {url}/heartbeat\n"
           "check: no problems\n"},
      {"no .env", std::nullopt, kSoundTargets, false,
       "problem open {base}/config/.env: no such file or directory\n"
       "skipped API_URL, API_TOKEN: not checked while the environment file does not load\n" +
           soundYaml +
           "skipped server: not contacted without a usable API_URL\n"
           "check: 1 problem\n"},
      {"a line of .env that is no assignment", "API_URL={url}\n# token below\nAPI TOKEN=agent-token\n",
       kSoundTargets, false,
       "problem {base}/config/.env: line 3: expected '=' after API\n"
       "skipped API_URL, API_TOKEN: not checked while the environment file does not load\n" +
           soundYaml +
           "skipped server: not contacted without a usable API_URL\n"
           "check: 1 problem\n"},
      {"no API_URL", "API_TOKEN=agent-token\n", kSoundTargets, false,
       "ok      {base}/config/.env: loaded\n"
       "problem API_URL: not set\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "skipped server: not contacted without a usable API_URL\n"
           "check: 1 problem\n"},
      {"API_URL of another scheme", "API_URL=ftp://127.0.0.1/agent\nAPI_TOKEN=agent-token\n", kSoundTargets,
       false,
       "ok      {base}/config/.env: loaded\n"
       "problem API_URL: \"ftp://127.0.0.1/agent\" is not an http or https URL\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "skipped server: not contacted without a usable API_URL\n"
           "check: 1 problem\n"},
      {"no API_TOKEN: the server refuses the heartbeat", "API_URL={url}\n", kSoundTargets, false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "problem API_TOKEN: not set\n" +
           soundYaml +
           "problem server: token refused (401)\n"
           "check: 2 problems\n"},
      {"a wrong token", "API_URL={url}\nAPI_TOKEN=wrong\n", kSoundTargets, true,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "problem server: token refused (401)\n"
           "check: 1 problem\n"},
      {"API_URL with a path the server does not serve", "API_URL={url}/api\nAPI_TOKEN=agent-token\n",
       kSoundTargets, false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}/api\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "problem server: the server answered 404 Not Found at {url}/api/heartbeat: is API_URL the "
           "server's base URL?\n"
           "check: 1 problem\n"},
      {"nothing listens there", "API_URL=http://127.0.0.1:1\nAPI_TOKEN=agent-token\n", kSoundTargets, false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: http://127.0.0.1:1\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "problem server: Post \"http://127.0.0.1:1/heartbeat\": {any}\n"
           "check: 1 problem\n"},
      {"a server certificate that is not trusted",
       soundEnv,
       kSoundTargets,
       true,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "problem server: Post \"{url}/heartbeat\": {any}certificate{any}\n"
           "check: 1 problem\n",
       {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}}},
      {"a server certificate that is not trusted, the roots named in .env",
       soundEnv + "SSL_CERT_FILE={ca}\n",
       kSoundTargets,
       true,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n" +
           soundYaml +
           "problem server: Post \"{url}/heartbeat\": {any}certificate{any} (trusted roots: "
           "SSL_CERT_FILE={ca} "
           "from {base}/config/.env line 3)\n"
           "check: 1 problem\n",
       {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}}},
      {"where each setting came from",
       soundEnv + "API_URL=http://127.0.0.1:1\nORG=Acme\n",
       kSoundTargets,
       true,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n"
       "problem {base}/config/.env:3: API_URL is assigned again (first at line 1): the agent takes line 1, "
       "where a shell would take the last\n"
       "source  API_URL: from {base}/config/.env line 1\n"
       "source  API_TOKEN: from the environment ({base}/config/.env line 2 is not used)\n"
       "source  SSL_CERT_FILE: from the environment\n"
       "source  ORG: from {base}/config/.env line 4\n" +
           soundYaml +
           "ok      server: heartbeat accepted at {url}/heartbeat\n"
           "check: 1 problem\n",
       {{"API_TOKEN", "agent-token"}, {"SSL_CERT_DIR", std::nullopt}},
       {"--verbose"}},
      {"a token file others can read, a configuration anyone can change",
       soundEnv,
       kSoundTargets,
       false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n"
       "problem {base}/config/.env: readable or writable by others than its owner (mode 0644): it holds the "
       "agent's token; chmod 600 it\n"
       "problem {base}/config/certificates.yaml: writable by anyone (mode 0666): it names commands that the "
       "agent runs; only root and the agent's user may change it\n" +
           soundYaml +
           "ok      server: heartbeat accepted at {url}/heartbeat\n"
           "check: 2 problems\n",
       {},
       {},
       0644,
       0666},
      {"a reload that will not start, one that cannot be judged, no PowerShell",
       soundEnv,
       "certificates:\n"
       "  - id: 42\n"
       "    installations:\n"
       "      - {id: web, type: bundle, config: {path: '{www}/a.pem', reload: /usr/sbin/nginxx -s reload}}\n"
       "      - {id: edge, type: bundle, config: {path: '{www}/b.pem', reload: 'nginx -t && nginx -s "
       "reload'}}\n"
       "      - {id: portal, type: iis, config: {site: S}}\n",
       false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n"
       "problem {yaml}:4: certificate 42, target web (bundle): reload: /usr/sbin/nginxx is not an executable "
       "file\n"
       "problem {yaml}:6: certificate 42, target portal (iis): powershell is not found on PATH: this kind of "
       "target needs it\n"
       "warning {yaml}:5: certificate 42, target edge (bundle): reload: the shell command \"nginx -t && "
       "nginx -s "
       "reload\" cannot be judged here; run it by hand once\n"
       "ok      server: heartbeat accepted at {url}/heartbeat\n"
       "check: 2 problems\n",
       {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}},
      // Without systemd, each target's test runs in check's own process, on
      // the files there now: said so once, a failure with its output escaped.
      {"targets' tests run here: one passes, one fails, one waits for its file", soundEnv,
       "certificates:\n"
       "  - id: 42\n"
       "    installations:\n"
       "      - {id: web, type: bundle, config: {path: '{held}/a.pem', reload: 'true', test: 'cat "
       "{held}/a.pem'}}\n"
       "      - {id: edge, type: bundle, config: {path: '{held}/b.pem', reload: 'true',\n"
       "         test: 'printf \"no\\033[2Jgood\\n\" >&2; exit 4'}}\n"
       "      - {id: new, type: bundle, config: {path: '{held}/c.pem', reload: 'true', test: 'true'}}\n",
       false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n"
       "ok      {base}/config/certificates.yaml: 1 certificate, 3 targets\n"
       "ok      targets: tests run in this process: no systemd service runs this agent here\n"
       "ok      {yaml}:4: certificate 42, target web (bundle): test \"cat {held}/a.pem\" passes\n"
       "problem {yaml}:5: certificate 42, target edge (bundle): test \"printf \"no\\033[2Jgood\\n\" >&2; "
       "exit "
       "4\" fails: exit status 4; its output: no\\x1b[2Jgood\n"
       "skipped {yaml}:7: certificate 42, target new (bundle): test not run: {held}/c.pem is not there yet\n"
       "ok      server: heartbeat accepted at {url}/heartbeat\n"
       "check: 1 problem\n"},
      {"no certificates.yaml", soundEnv, std::nullopt, false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n"
       "problem open {base}/config/certificates.yaml: no such file or directory\n"
       "ok      server: heartbeat accepted at {url}/heartbeat\n"
       "check: 1 problem\n"},
      {"certificates.yaml that does not decode", soundEnv, "certificates:\n  - id: forty-two\n", false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n"
       "problem {base}/config/certificates.yaml: yaml: line 2: cannot unmarshal !!scalar `forty-two` into "
       "int64\n"
       "ok      server: heartbeat accepted at {url}/heartbeat\n"
       "check: 1 problem\n"},
      {"certificates.yaml with a key type no row names", soundEnv,
       "certificates:\n  - id: 4\n    key_type: ec-p521\n", false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n"
       "problem {base}/config/certificates.yaml: yaml: line 3: unknown key_type \"ec-p521\" (known: "
       "rsa-2048, "
       "rsa-3072, rsa-4096, ec-p256, ec-p384)\n"
       "ok      server: heartbeat accepted at {url}/heartbeat\n"
       "check: 1 problem\n"},
      {"every kind of target problem at once", soundEnv,
       "certificate:\n"                                   // 1: misspelt
       "  - id: 1\n"                                      //
       "certificates:\n"                                  //
       "  - id: 42\n"                                     // 4
       "    installations:\n"                             //
       "      - id: web-1\n"                              // 6
       "        type: apache\n"                           //
       "        config:\n"                                //
       "          fullchain_path: {www}/nope/full.pem\n"  // a directory that does not exist
       "          key_path: {www}/key.pem\n"              //
       "          relaod: nginx -s reload\n"              // misspelt: no reload at all
       "      - id: edge\n"                               // 12
       "        type: bundle\n"                           //
       "        config: {path: '{www}/edge.pem'}\n"       // no reload
       "      - id: win\n"                                // 15
       "        type: IIS\n"                              // types are matched exactly
       "      - typ: iis\n"                               // 17: no id, no type
       "      - id: portal\n"                             // 18
       "        type: iis\n"                              // no site
       "  - ID: 57\n"                                     // 20: ID is not id
       "    installations: []\n"                          //
       "  - id: 42\n"                                     // 22: never used
       "    installations: []\n",
       false,
       "ok      {base}/config/.env: loaded\n"
       "ok      API_URL: {url}\n"
       "ok      API_TOKEN: set\n"
       "problem {yaml}:1: unknown key \"certificate\"\n"
       "problem {yaml}:6: certificate 42, target web-1 (apache): missing reload\n"
       "problem {yaml}:6: certificate 42, target web-1 (apache): unknown key \"relaod\" in config\n"
       "problem {yaml}:6: certificate 42, target web-1 (apache): fullchain_path: directory {www}/nope does "
       "not "
       "exist\n"
       "problem {yaml}:12: certificate 42, target edge (bundle): missing reload\n"
       "problem {yaml}:15: certificate 42, target win: unknown type \"IIS\" (known: apache, bundle, iis, "
       "pkcs12, "
       "windows_exchange)\n"
       "problem {yaml}:17: certificate 42, target #4: unknown key \"typ\"\n"
       "problem {yaml}:17: certificate 42, target #4: no type (known: apache, bundle, iis, pkcs12, "
       "windows_exchange)\n"
       "problem {yaml}:18: certificate 42, target portal (iis): missing site\n"
       "problem {yaml}:20: certificate 0: unknown key \"ID\"\n"
       "problem {yaml}:22: certificate 42 is listed again (first at line 4): this entry is never used\n"
       "ok      server: heartbeat accepted at {url}/heartbeat\n"
       "check: 11 problems\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevServer& server = c.tls ? https : http;
    // The servers are shared by the rows, so the requests of earlier ones are dropped before this
    // row's are counted. The waiting task outlives this, as the check after the loop requires.
    server.ClearRequests();
    Agent agent;
    // `ca` is the certificate authority of the other server, the plain one. Naming it in
    // SSL_CERT_FILE gives the agent roots that exist and load but do not vouch for the HTTPS
    // server, which is what the row with the roots named in .env is about.
    std::map<std::string, std::string> marks = {
        {"url", server.BaseUrl()},
        {"www", www.str()},
        {"held", held.str()},
        {"base", agent.BaseDir().string()},
        {"yaml", (agent.BaseDir() / "config/certificates.yaml").string()},
        {"ca", http.CaFile()}};
    if (c.env) agent.WriteEnv(Filled(*c.env, marks));
    if (c.yaml) agent.WriteCertificatesYaml(Filled(*c.yaml, marks));
    // The mode is set outright, so it depends neither on the umask nor on how the file was
    // written. The condition matters because fs::permissions throws for a file that is not there.
    if (c.env) fs::permissions(agent.BaseDir() / "config/.env", static_cast<fs::perms>(c.envMode));
    if (c.yaml)
      fs::permissions(agent.BaseDir() / "config/certificates.yaml", static_cast<fs::perms>(c.yamlMode));
    // Taken once the row's own files are in place, for the comparison after the run.
    const std::set<std::string> before = Listing(agent.BaseDir());

    // By default the agent trusts the HTTPS server's root and finds the programs in `bin`. Since
    // the environment goes before .env, a row that wants .env to decide about SSL_CERT_FILE has to
    // unset it here first.
    std::map<std::string, std::optional<std::string>> environment = {{"SSL_CERT_FILE", https.TrustFile()},
                                                                     {"PATH", path}};
    for (const auto& [k, v] : c.environment) environment[k] = v;
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = RunAgent(agent, args, environment);

    std::string pattern =
        std::regex_replace(Filled(c.want, marks), std::regex(R"([.^$|()\[\]*+?\\{}])"), R"(\$&)");
    // Looks for the mark in its escaped form, `\{any\}`. The replacement stops at a newline, so a
    // wildcard cannot hide an additional line of output.
    pattern = std::regex_replace(pattern, std::regex(R"(\\\{any\\\})"), "[^\n]*");
    // regex_match has to cover the whole output, so a line too many or out of order fails the row
    // just as a missing one does.
    EXPECT_TRUE(std::regex_match(run.out, std::regex(pattern))) << run.out;
    // The status is tied to the last line instead of having a column: 0 goes with "no problems"
    // and 1 with any other ending. That line itself has just been compared with the row.
    EXPECT_EQ(run.status, run.out.ends_with("check: no problems\n") ? 0 : 1);
    EXPECT_EQ(run.err, "");

    // At most one heartbeat, no task taken, nothing written.
    auto requests = server.Requests();
    // At most one and not exactly one, because rows without a usable API_URL send nothing, and a
    // refused certificate ends the connection before there is a request.
    EXPECT_LE(requests.size(), 1u);
    // The end of the path is compared, since one row's API_URL has a path of its own and leads to
    // /api/heartbeat.
    for (const auto& r : requests) EXPECT_TRUE(std::string(r["path"]).ends_with("/heartbeat")) << r.dump();
    EXPECT_EQ(Listing(agent.BaseDir()), before);
  }
  for (DevServer* server : {&http, &https}) {
    auto state = server->State();
    EXPECT_EQ(state["pending_tasks"].size(), 1u);
    EXPECT_TRUE(state["handed_out"].empty()) << state["handed_out"].dump();
  }
  EXPECT_TRUE(Listing(www.path()).empty()) << "the check wrote into a target's directory";
}

// The agent copied into `agent`'s base directory, run again with `args`; its
// standard output and error together.
ProgramResult Again(const Agent& agent, std::vector<std::string> args) {
  // `args` is the function's own copy, so putting the program in front leaves the caller's list as
  // it was.
  args.insert(args.begin(), (agent.BaseDir() / "quendril-agent").string());
  return RunProgram(args, 60s);
}

// The report body as sent, with every duration replaced by N.
std::string ReportBody(DevServer& server, int64_t taskId) {
  // The id in the path keeps out reports of other tasks, such as the CSR_UPDATE that goes before
  // an installation.
  auto reports = server.Requests("/task/" + std::to_string(taskId) + "/report");
  // With no report or several, the text says how many there were. The caller's comparison then
  // fails with that count in its message, and reports[0] is not read from an empty list.
  if (reports.size() != 1) return "<" + std::to_string(reports.size()) + " reports>";
  // Durations differ from run to run, so `"duration_ms":1234` becomes `"duration_ms":N`. The
  // result is no longer JSON and is meant to be compared as text, which also holds the agent to
  // the order of its keys.
  return std::regex_replace(std::string(reports[0]["body"]), std::regex(R"("duration_ms":\d+)"),
                            R"("duration_ms":N)");
}

// A CSR_UPDATE and then a CERT_INSTALL for certificate `id`, carried out by an
// agent that is stopped afterwards; gives the install task's id.
int64_t IssueAndInstall(DevServer& server, Agent& agent, int64_t id, const std::string& cn,
                        const std::string& yaml) {
  // The server is told of the certificate before the tasks that refer to it by id are added.
  server.PutCertificate({{"id", id}, {"common_name", cn}, {"status", "PENDING"}});
  server.AddTask(id, "CSR_UPDATE");
  const int64_t install = server.AddTask(id, "CERT_INSTALL");
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  // Replaces a configuration that the caller wrote earlier: StatusTest starts with an empty list
  // of certificates and gets its targets here.
  agent.WriteCertificatesYaml(yaml);
  agent.Start();
  // Two reports, one for each task, mean that the installation is over before the agent is
  // stopped. The pattern takes any task number, so the server must not have collected reports from
  // earlier work.
  EXPECT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 2, 60s)) << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  // With the agent gone, the files hold still and the server gets no more polls, which the callers
  // need when they compare contents or count requests.
  EXPECT_EQ(agent.Wait(10s), 0);
  return install;
}

// The stages build on one another with the same agent and directories: an empty store, an
// installation, files changed by hand, and last a configuration that cannot be read. Moving one
// changes what the later ones find.
TEST(StatusTest, BeforeAndAfterAnInstallationAndAfterAHandEdit) {
  DevServer server;
  TempDir www;
  Agent agent;
  const std::string w = www.str();
  const std::string base = agent.BaseDir().string();
  agent.WriteCertificatesYaml("certificates: []\n");

  ProgramResult empty = Again(agent, {"status"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.output, "no certificates stored under " + base + "/data/certificates\n");
  ProgramResult emptyJson = Again(agent, {"status", "--json"});
  EXPECT_EQ(emptyJson.status, 0);
  // The JSON form keeps its shape with nothing stored: an empty list and not the sentence that the
  // text form prints.
  EXPECT_EQ(emptyJson.output, "{\"certificates\":[]}\n");

  IssueAndInstall(server, agent, 5, "shop.example",
                  "certificates:\n"
                  "  - id: 5\n"
                  "    installations:\n"
                  "      - {id: web-1, type: apache, config: {fullchain_path: " +
                      w + "/full.pem, key_path: " + w +
                      "/key.pem, reload: 'true'}}\n"
                      "      - {id: edge, type: bundle, config: {path: " +
                      w +
                      "/edge.pem, reload: 'true'}}\n"
                      "      - {id: portal, type: iis, config: {site: Default Web Site}}\n");
  // Counted once the agent has stopped, so that the comparison at the end of the test sees only
  // requests made by the status runs.
  const size_t requests = server.Requests().size();
  auto issued = server.State()["issued"];
  // ASSERT, because the first element is read straight afterwards.
  ASSERT_EQ(issued.size(), 1u);
  // openssl's ISO form, 2027-03-16 05:04:00Z, as RFC 3339.
  std::string notAfter = issued[0]["not_after"];
  // Positions 0 to 9 hold the date, so 10 is the blank between date and time.
  notAfter[10] = 'T';

  // Builds the whole expected document from the two states that change during the test. The
  // portal's state is fixed, since its installation is not repeated. Objects are compared by their
  // keys, so their order in the output does not matter, but the order of the targets does: it is
  // that of the configuration.
  auto states = [&](const std::string& web, const std::string& edge) {
    return nlohmann::json{{"certificates",
                           {{{"id", 5},
                             {"common_name", "shop.example"},
                             {"serial", issued[0]["serial"]},
                             {"not_after", notAfter},
                             {"days_left", 89},  // issued for 90 days a moment ago
                             {"key_matches", true},
                             {"targets",
                              {{{"id", "web-1"}, {"type", "apache"}, {"state", web}},
                               {{"id", "edge"}, {"type", "bundle"}, {"state", edge}},
                               {{"id", "portal"}, {"type", "iis"}, {"state", "last install failed"}}}}}}}};
  };
  // Each target's last installation is fleet_test's subject; here it is set
  // aside. It makes the exit status 1: this host has no IIS, so portal failed,
  // which its state says where its files cannot tell.
  auto withoutLast = [](nlohmann::json j) {
    // `j` is a copy that is changed in place through the references. Erasing a key that is absent
    // does nothing, so this does not prove that last_install was there.
    for (auto& c : j["certificates"]) {
      for (auto& t : c["targets"]) t.erase("last_install");
    }
    return j;
  };
  // The counterpart of withoutLast for the text form. The pattern takes the newline too, so no
  // empty line is left behind to upset the exact comparison.
  const std::regex lastLines("           last install [^\n]*\n");
  ProgramResult json = Again(agent, {"status", "--json"});
  EXPECT_EQ(json.status, 1);
  // Asked before parsing, because parse throws on malformed text and the output would then not be
  // shown. As Again joins both streams, a stray line on standard error fails here too.
  ASSERT_TRUE(nlohmann::json::accept(json.output)) << json.output;
  EXPECT_EQ(withoutLast(nlohmann::json::parse(json.output)), states("installed", "installed")) << json.output;

  ProgramResult text = Again(agent, {"status"});
  EXPECT_EQ(text.status, 1);
  // The expiry is cut from the RFC 3339 form: ten characters from 0 give 2027-03-16 and eight from
  // 11 give 05:04:00, which leaves out the T and the Z.
  EXPECT_EQ(std::regex_replace(text.output, lastLines, ""),
            "5 shop.example\n"
            "  serial   " +
                std::string(issued[0]["serial"]) +
                "\n"
                "  expires  " +
                notAfter.substr(0, 10) + " " + notAfter.substr(11, 8) +
                " UTC, 89 days left\n"
                "  key      matches\n"
                "  target   web-1 (apache): installed\n"
                "  target   edge (bundle): installed\n"
                "  target   portal (iis): last install failed\n");

  // Changed by hand: one byte more in the full chain, the bundle deleted.
  WriteFile(www / "full.pem", ReadFile(www / "full.pem") + "\n");
  // Removing the file gives another state than altering one: web-1 now counts as differing,
  // although its key file is untouched, and edge as missing.
  fs::remove(www / "edge.pem");
  ProgramResult edited = Again(agent, {"status", "--json"});
  EXPECT_EQ(edited.status, 1);
  ASSERT_TRUE(nlohmann::json::accept(edited.output)) << edited.output;
  EXPECT_EQ(withoutLast(nlohmann::json::parse(edited.output)), states("differs", "missing")) << edited.output;

  // Without the targets the certificates are still shown, and the reason.
  agent.WriteCertificatesYaml("certificates: [\n");
  ProgramResult broken = Again(agent, {"status", "--json"});
  EXPECT_EQ(broken.status, 1);
  // Searched for in pieces, because the output holds the JSON and the message of the other stream
  // together and cannot be parsed as one document. The three parts may come in either order.
  EXPECT_NE(broken.output.find("{\"certificates\":[{\"id\":5,"), std::string::npos) << broken.output;
  EXPECT_NE(broken.output.find("\"targets\":[]}]}\n"), std::string::npos) << broken.output;
  EXPECT_NE(broken.output.find("status: yaml: line 2: "), std::string::npos) << broken.output;
  EXPECT_NE(broken.output.find(" (targets not shown)\n"), std::string::npos) << broken.output;

  // Status works from what is stored on the host, so the count is still the one taken after the
  // installation.
  EXPECT_EQ(server.Requests().size(), requests) << "status asked the server";
}

// Three bundle targets in one task: a file that exists, one that does not, and one whose
// configuration lacks its reload. The third shows that a failing target makes the task failed
// without undoing the other two.
TEST(BundleTest, InstalledAndReloadedThroughAnInstallationTask) {
  DevServer server;
  TempDir www;
  Agent agent;
  const std::string w = www.str();
  // The mode 0640 is neither that of a new bundle, 0600, nor that of the other file, so finding it
  // again afterwards means that it was carried over.
  WriteFile(www / "edge.pem", "OLD\n", 0640);
  WriteFile(www / "untouched.pem", "OLD\n", 0644);
  // The reload proves that the file is in place and that both the key and the
  // certificate read from it.
  const int64_t install = IssueAndInstall(server, agent, 8, "edge.example",
                                          "certificates:\n"
                                          "  - id: 8\n"
                                          "    installations:\n"
                                          "      - id: edge\n"
                                          "        type: bundle\n"
                                          "        config:\n"
                                          "          path: " +
                                              w +
                                              "/edge.pem\n"
                                              "          reload: openssl pkey -in " +
                                              w + "/edge.pem -noout && openssl x509 -in " + w +
                                              "/edge.pem -noout -serial > " + w +
                                              "/reloaded\n"
                                              "      - {id: fresh, type: bundle, config: {path: " +
                                              w +
                                              "/fresh.pem, reload: 'true'}}\n"
                                              "      - {id: broken, type: bundle, config: {path: " +
                                              w + "/untouched.pem}}\n");

  // One failure out of three is enough for the status `failed`, while the summary still counts two
  // successes. The closing `error` repeats the failed target's reason without the "Bundle install
  // failed: " that its own message has in front.
  EXPECT_EQ(ReportBody(server, install),
            R"({"status":"failed","report":{"summary":{"total":3,"success":2,"failed":1,"duration_ms":N},)"
            R"("installations_results":[{"id":"edge","type":"bundle","duration_ms":N,"message":""},)"
            R"({"id":"fresh","type":"bundle","duration_ms":N,"message":""},)"
            R"({"id":"broken","type":"bundle","duration_ms":N,)"
            R"("message":"Bundle install failed: missing reload command in installation config"}],)"
            R"("error":"missing reload command in installation config"}})");

  // The store names a certificate's directory by common name and id, here edge.example and 8.
  const std::string key = ReadFile(agent.BaseDir() / "data/private/edge.example_8/new/key.key");
  const std::string chain = ReadFile(agent.BaseDir() / "data/certificates/edge.example_8/cert/fullchain.pem");
  // Were both texts empty, the comparisons below would be satisfied by empty bundles.
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(chain.empty());
  // The key comes first and the chain follows directly, with nothing put between them.
  EXPECT_EQ(ReadFile(www / "edge.pem"), key + chain);
  EXPECT_EQ(FileMode(www / "edge.pem"), 0640u) << "an existing file keeps its mode";
  EXPECT_EQ(ReadFile(www / "fresh.pem"), key + chain);
  EXPECT_EQ(FileMode(www / "fresh.pem"), 0600u) << "a new file holding a key is for its owner alone";
  EXPECT_EQ(ReadFile(www / "untouched.pem"), "OLD\n") << "a target without its reload changes nothing";
  auto issued = server.State()["issued"];
  ASSERT_EQ(issued.size(), 1u);
  // The reload writes this file only after openssl has read a key from the bundle, because of the
  // &&. The serial is that of the certificate just issued, and the earlier content, "OLD", has
  // none to give: so the new bundle was in place before the reload ran.
  EXPECT_EQ(ReadFile(www / "reloaded"), "serial=" + std::string(issued[0]["serial"]) + "\n");
}

}  // namespace
}  // namespace quendril::testing
