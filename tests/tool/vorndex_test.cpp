// The built vorndex against fixtures: the preview line against what
// register-service then appends, byte for byte, over a table of services
// files; the values register-service refuses, with preview's reasons; the
// location of the file; path composition, reading files and the profile's
// aliases without a server; connections that fail and what is printed of
// them; help, version and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/listen.h"
#include "platform/localpipe.h"
#include "tests/config/config_fixture.h"
#include "tests/tool/support.h"

namespace {

const std::string kVorndex = VX_VORNDEX_PATH;
const std::string kTool = VX_TOOL_PATH;
const std::string kFixtures = VX_FIXTURES_DIR;

std::string Fixture(const char* name) {
  std::string bytes;
  EXPECT_TRUE(ReadBytes(kFixtures + "/" + name, &bytes)) << name;
  return bytes;
}

// The output line that begins with `prefix`, from after the prefix up to and
// including its line end as the child wrote it; empty when there is none.
std::string LineAfter(const std::string& output, const std::string& prefix) {
  size_t at = output.compare(0, prefix.size(), prefix) == 0 ? 0 : output.find("\n" + prefix);
  if (at == std::string::npos) return "";
  if (at > 0) ++at;
  size_t end = output.find('\n', at);
  return output.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end + 1 - at - prefix.size());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The services file's path as the system opens it: where the sandbox lies in
// a directory of its own (POSIX), with a slash before the file name, not the
// backslash the path was composed with; elsewhere as composed.
std::string SystemForm(const ServicesSandbox& sandbox) {
  return sandbox.Relocated() ? sandbox.Directory() + "/services" : sandbox.Path();
}

struct PreviewCase {
  const char* label;
  std::string before;
  std::vector<std::string> values;
};

std::string Lines(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// The preview's line is the line register-service then appends, also where
// a newline must go first, where the columns give way to single blanks, and
// after the values went through the tool's own reading (quotes, case, a port
// of "80x").
TEST(VorndexPreview, LineIsWhatRegisterServiceAppends) {
  const std::string farColumns = Lines("n" + std::string(700, ' ') + "1/tcp" + std::string(200, ' ') + "#c\n", 2);
  const std::vector<PreviewCase> cases = {
      {"empty file", "", {"-name", "delta", "-port", "5000", "-protocol", "tcp"}},
      {"worked example 1", Fixture("worked_example_1.services"),
       {"-name", "delta", "-port", "5000", "-protocol", "tcp", "-comment", "Delta server"}},
      {"worked example 2", Fixture("worked_example_2.services"),
       {"-name", "echo2", "-port", "7", "-protocol", "tcp", "-comment", "x"}},
      {"no newline at the end", "alpha   7/tcp", {"-name", "beta", "-port", "8", "-protocol", "udp"}},
      {"tabs and a slash in a comment", "\talpha\t7/tcp\t# a/b\nbeta # only/here\n",
       {"-name", "gamma", "-port", "9", "-protocol", "tcp", "-comment", "g"}},
      {"columns too far right", farColumns,
       {"-name", "far", "-port", "1", "-protocol", "tcp", "-comment", std::string(250, 'c')}},
      {"values as the tool reads them", "a 1/tcp\n",
       {"-name", "\"MixedCase\"", "-port", "80x", "-protocol", "TCP", "-comment", "Kept Case"}},
      {"no port", "a 1/tcp\n", {"-name", "noport", "-protocol", "udp"}},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.label);
    ServicesSandbox sandbox;
    sandbox.Fill(c.before.c_str());
    std::string before = sandbox.Bytes();

    PlatformProcessResult preview = RunProgram(kVorndex, [&] {
      std::vector<std::string> arguments{"preview"};
      arguments.insert(arguments.end(), c.values.begin(), c.values.end());
      return arguments;
    }(), sandbox.Environment());
    ASSERT_EQ(preview.exitCode, 0) << preview.errors;
    EXPECT_EQ(LineAfter(preview.output, "file "), SystemForm(sandbox) + HostLineEnd());
    std::string line = LineAfter(preview.output, "line: ");
    ASSERT_FALSE(line.empty()) << preview.output;
    bool newlineFirst = Contains(preview.output, "newline first");

    std::vector<std::string> arguments = c.values;
    arguments.push_back("-service");
    PlatformProcessResult run = RunProgram(kTool, arguments, sandbox.Environment());
    ASSERT_EQ(run.exitCode, 0);
    std::string after = sandbox.Bytes();
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    EXPECT_EQ(after.substr(before.size()), (newlineFirst ? HostLineEnd() : std::string()) + line) << preview.output;

    // The entry is there now: the preview says where and register-service
    // leaves the file alone.
    PlatformProcessResult again = RunProgram(kVorndex, [&] {
      std::vector<std::string> more{"preview"};
      more.insert(more.end(), c.values.begin(), c.values.end());
      return more;
    }(), sandbox.Environment());
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(Contains(again.output, "already present at line")) << again.output;
  }
}

// Command lines whose line no reader could take for the entry asked for,
// each of which used to be appended on every run: register-service leaves
// the file's bytes as they were, and preview names the option and why.
TEST(RegisterServiceRefusals, FileUnchangedAndPreviewSaysWhy) {
  struct Row {
    std::vector<std::string> arguments;
    const char* reason;
  } rows[] = {
      {{}, "-name is empty: the line would have no name"},
      {{"-port", "5", "-protocol", "tcp"}, "-name is empty"},
      {{"-name", "\"\"", "-port", "5", "-protocol", "tcp"}, "-name is empty"},
      {{"-name", "noproto", "-port", "702"}, "-protocol is empty: the line would have no protocol"},
      {{"-name", "x", "-port", "5", "-protocol", "\"\""}, "-protocol is empty"},
      {{"-name", "my server", "-port", "704", "-protocol", "tcp"}, "-name holds a blank: readers of the file"},
      {{"-name", "\" lead\"", "-port", "704", "-protocol", "tcp"}, "-name holds a blank"},
      {{"-name", "tab\tbed", "-port", "704", "-protocol", "tcp"}, "-name holds a tab"},
      {{"-name", "a#b", "-port", "704", "-protocol", "tcp"}, "-name holds a \"#\""},
      {{"-name", "x", "-port", "5", "-protocol", "t cp"}, "-protocol holds a blank"},
      {{"-name", "x", "-port", "5", "-protocol", "tcp#"}, "-protocol holds a \"#\""},
  };
  const std::string before = "alpha 7/tcp\n";
  for (const Row& row : rows) {
    std::string label;
    for (const std::string& argument : row.arguments) label += " [" + argument + "]";
    SCOPED_TRACE(label);
    ServicesSandbox sandbox;
    sandbox.Fill(before.c_str());
    std::vector<std::string> arguments = row.arguments;
    arguments.push_back("-service");
    for (int run = 0; run < 2; ++run) {
      PlatformProcessResult tool = RunProgram(kTool, arguments, sandbox.Environment());
      EXPECT_EQ(tool.exitCode, 0);
      EXPECT_EQ(tool.output + tool.errors, "");
    }
    EXPECT_EQ(sandbox.Bytes(), OnDisk(before));

    std::vector<std::string> previewArguments{"preview"};
    previewArguments.insert(previewArguments.end(), row.arguments.begin(), row.arguments.end());
    PlatformProcessResult preview = RunProgram(kVorndex, previewArguments, sandbox.Environment());
    EXPECT_EQ(preview.exitCode, 1);
    EXPECT_TRUE(Contains(preview.errors, std::string("register-service leaves the file unchanged: ") + row.reason))
        << preview.errors;
  }
}

TEST(VorndexPreview, ReportsVotesPresentLinesAndRefusals) {
  TempDir dir;
  const std::string file = dir.File("services");
  ASSERT_TRUE(WriteBytes(file, Fixture("worked_example_2.services")));
  PlatformProcessResult votes =
      RunProgram(kVorndex, {"preview", "--file", file, "-name", "x", "-port", "1", "-protocol", "tcp"});
  EXPECT_EQ(votes.exitCode, 0) << votes.errors;
  EXPECT_TRUE(Contains(votes.output, "slash column: 9 (votes: 21 x0, 9 x2, 12 x2)")) << votes.output;

  // The line number counts the file's lines, not the pieces in which a long
  // line is read.
  for (const std::string& head : {"#" + std::string(2500, 'x') + "\n", std::string("# head\n")}) {
    ASSERT_TRUE(WriteBytes(file, head + "a 1/tcp\nDelta   5000/TCP # here\n"));
    PlatformProcessResult present =
        RunProgram(kVorndex, {"preview", "--file", file, "-name", "delta", "-port", "600", "-protocol", "tcp"});
    EXPECT_EQ(present.exitCode, 0);
    EXPECT_TRUE(Contains(present.output, "already present at line 3")) << present.output;
  }

  struct Refusal {
    const char* label;
    std::vector<std::string> arguments;
    int exitCode;
    const char* says;
  } refusals[] = {
      {"port out of range", {"-name", "a", "-port", "70000", "-protocol", "tcp"}, 1, "outside 0 to 65535"},
      {"line break in a value", {"-name", "a", "-port", "1", "-protocol", "tcp", "-comment", "x\ny"}, 1,
       "line feed"},
      {"value that begins with -", {"-name", "-x"}, 2, "stops at these options"},
      {"option with other capitals", {"-Name", "x"}, 2, "stops at these options"},
      {"--file without a value", {"--file"}, 2, "--file needs a value"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    std::vector<std::string> arguments{"preview", "--file", file};
    arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
    PlatformProcessResult run = RunProgram(kVorndex, arguments);
    EXPECT_EQ(run.exitCode, r.exitCode);
    EXPECT_TRUE(Contains(run.errors, r.says)) << run.errors;
  }
  PlatformProcessResult missing =
      RunProgram(kVorndex, {"preview", "--file", dir.File("none"), "-name", "a", "-port", "1", "-protocol", "tcp"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(Contains(missing.errors, "none: 2 (")) << missing.errors;
  PlatformProcessResult directory =
      RunProgram(kVorndex, {"preview", "--file", dir.Path(), "-name", "a", "-port", "1", "-protocol", "tcp"});
  EXPECT_EQ(directory.exitCode, 1);
  std::string unchanged;
  ASSERT_TRUE(ReadBytes(file, &unchanged));
  EXPECT_EQ(unchanged, "# head\na 1/tcp\nDelta   5000/TCP # here\n");
}

TEST(VorndexServicesPath, WhereRegisterServiceWrites) {
  ServicesSandbox sandbox;
  PlatformProcessResult run = RunProgram(kVorndex, {"services-path"}, sandbox.Environment());
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  // The path as the system opens it, and as the library composed it.
  EXPECT_EQ(LineAfter(run.output, "path "), SystemForm(sandbox) + HostLineEnd()) << run.output;
  EXPECT_EQ(LineAfter(run.output, "composed "), sandbox.Path() + HostLineEnd()) << run.output;
  EXPECT_TRUE(Contains(run.output, "platform 1") || Contains(run.output, "platform 2")) << run.output;
  if (!sandbox.Relocated()) return;
  // A Windows directory so long that the composed path is cut: the
  // truncation comes out as the library posted it, and the run fails.
  std::string variable = "VORNDEX_WINDIR=/" + std::string(505, 'd');
  const char* environment[] = {variable.c_str(), nullptr};
  PlatformProcessResult cut = RunProgram(kVorndex, {"services-path"}, environment);
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_TRUE(Contains(cut.errors, "01004 1 Daten wurden abgeschnitten")) << cut.errors;
  EXPECT_TRUE(Contains(cut.output, "path (none")) << cut.output;
}

TEST(VorndexLibrary, ResolveAndCatWithoutAServer) {
  PlatformProcessResult joined = RunProgram(kVorndex, {"resolve", "C:\\data\\", "\\x.ini"});
  EXPECT_EQ(joined.exitCode, 0);
  EXPECT_EQ(joined.output, "C:\\data\\x.ini" + HostLineEnd());
  EXPECT_EQ(joined.errors, "");

  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("lines.txt"), "one\ntwo"));
  PlatformProcessResult lines = RunProgram(kVorndex, {"cat", dir.File("lines.txt")});
  EXPECT_EQ(lines.exitCode, 0) << lines.errors;
  EXPECT_EQ(lines.output, OnDisk("one\ntwo"));
  PlatformProcessResult input = RunProgram(kVorndex, {"cat", "-"});  // standard input is empty
  EXPECT_EQ(input.exitCode, 0) << input.errors;
  EXPECT_EQ(input.output, "");
  PlatformProcessResult missing = RunProgram(kVorndex, {"cat", dir.File("missing.txt")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(Contains(missing.errors, "errno 2 (")) << missing.errors;
}

// The part of the output from `header` up to the next section's header.
std::string SectionOf(const std::string& out, const std::string& header) {
  size_t at = out.find(header);
  if (at == std::string::npos) return "";
  size_t next = out.find("\n[", at);
  return out.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
}

// A cut "Connect" (a value that was not quoted and lost all after its first
// ";", or one whose line the profile reader read in two pieces), one that
// names no protocol, and a translation file that does not load are flagged;
// so is a Local alias whose Path is not the pipe a server of that name
// listens at. A sound alias is not.
TEST(VorndexAliases, FlagsCutValuesAndMissingTables) {
  vxtest::WindowsDir windows;
  vxtest::TempDir tables;
  std::string table = tables.Write("good.tbl", "65:66\n");
  const std::string longValue = "Protocol=TCP;Host=127.0.0.1;Port=7000;Other=" + std::string(256, 'o');
  ASSERT_EQ(longValue.size(), 300u);
  ASSERT_TRUE(windows.Write("vorndex.ini",
                            "[sound]\nConnect = 'Protocol=TCP;Host=127.0.0.1;Port=7000'\nCodeTranslation = " + table +
                                "\n"
                                "[cut]\nConnect = Host=127.0.0.1;Protocol=TCP;Port=7000\n"
                                "[badtable]\nConnect = \"Protocol=Local;Path=\\\\.\\pipe\\x\"\n"
                                "CodeTranslation = missing.tbl\n"
                                "[long]\nConnect = \"" + longValue + "\"\n"
                                "[pipename]\nConnect = \"Protocol=Local;Path=vx-name\"\n"
                                "[plain]\nOther = 1\n"));
  PlatformProcessResult run = RunProgram(kVorndex, {"aliases"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const std::string& out = run.output;
  size_t sound = out.find("[sound]"), cut = out.find("[cut]"), bad = out.find("[badtable]"),
         plain = out.find("[plain]");
  ASSERT_TRUE(sound < cut && cut < bad && bad < plain && plain != std::string::npos) << out;
  std::string soundPart = SectionOf(out, "[sound]"), cutPart = SectionOf(out, "[cut]"),
              badPart = SectionOf(out, "[badtable]"), plainPart = SectionOf(out, "[plain]");
  EXPECT_FALSE(Contains(soundPart, "warning")) << soundPart;
  EXPECT_TRUE(Contains(cutPart, "Connect = Host=127.0.0.1")) << cutPart;
  EXPECT_TRUE(Contains(cutPart, "warning: Connect names no Protocol")) << cutPart;
  EXPECT_TRUE(Contains(cutPart, "looks cut")) << cutPart;
  EXPECT_TRUE(Contains(run.errors, "HY000 0 In der Verbindungs Zeichenkette ist kein Protokoll angegeben"))
      << run.errors;
  EXPECT_TRUE(Contains(badPart, "warning: the translation file missing.tbl does not load")) << badPart;
  EXPECT_FALSE(Contains(badPart, "pipe name")) << badPart;
  EXPECT_TRUE(Contains(plainPart, "not an alias")) << plainPart;

  // The reader takes the first 253 characters of the line: 242 of the value
  // after `Connect = "`. The value is shown as the library uses it.
  std::string longPart = SectionOf(out, "[long]");
  EXPECT_TRUE(Contains(longPart, "Connect = " + longValue.substr(0, 242) + HostLineEnd())) << longPart;
  EXPECT_TRUE(Contains(longPart, "warning: Connect was cut to its first 242 characters")) << longPart;
  EXPECT_FALSE(Contains(soundPart + cutPart + badPart, "was cut")) << out;

  // Only Windows puts a pipe name in front of the name a server listens as.
  bool pipesHaveAPrefix = PlatformLocalListenName("vx-name") != "vx-name";
  std::string pipePart = SectionOf(out, "[pipename]");
  EXPECT_EQ(Contains(pipePart, "warning: Path vx-name is not a pipe name: vorndexd --local vx-name listens at "
                               "\\\\.\\pipe\\vx-name"),
            pipesHaveAPrefix)
      << pipePart;

  // check on a name that is no alias fails without a connection.
  PlatformProcessResult check = RunProgram(kVorndex, {"check", "plain"});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_TRUE(Contains(check.output, "plain: failed: not an alias")) << check.output;
}

// An alias whose command starts ssh is read as ssh reads its options: it
// is warned of when it lacks -T (or RequestTTY=no) or BatchMode=yes.
TEST(VorndexAliases, WarnOfAnSshCommandWithoutTAndBatchMode) {
  struct Row {
    const char* command;
    bool noT;
    bool noBatch;
  };
  const Row rows[] = {
      {"ssh -q -T -o BatchMode=yes -i key vorndex@host", false, false},
      {"C:\\Windows\\System32\\OpenSSH\\ssh.exe -T -oBatchMode=yes host", false, false},
      {"\"C:\\Program Files\\OpenSSH\\SSH.EXE\" -qT -o \"batchmode yes\" host", false, false},
      {"/usr/bin/ssh -o RequestTTY=no -o BatchMode=YES host", false, false},
      {"ssh -o BatchMode=yes host -T", false, false},  // options right after the host count too
      {"ssh -i key host", true, true},
      {"ssh -T -o BatchMode=no host", false, true},
      {"ssh -T host vorndexd -o BatchMode=yes", false, true},  // the server's command, not ssh's
      {"ssh -i -T -o BatchMode= host", true, true},            // -T is the key file here
      {"ssh", true, true},
      {"sshd -T", false, false},  // not ssh
      {"vorndexd --stdio --root x", false, false},
  };
  vxtest::WindowsDir windows;
  std::string profile;
  for (size_t i = 0; i < std::size(rows); ++i)
    profile += "[a" + std::to_string(i) + "]\nConnect = 'Protocol=DetachedServer;Command={" + rows[i].command + "}'\n";
  profile += "[end]\nConnect = 'Protocol=TCP;Host=h;Port=1'\n";
  ASSERT_TRUE(windows.Write("vorndex.ini", profile));
  PlatformProcessResult run = RunProgram(kVorndex, {"aliases"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].command);
    size_t from = run.output.find("[a" + std::to_string(i) + "]");
    size_t to = run.output.find(i + 1 < std::size(rows) ? "[a" + std::to_string(i + 1) + "]" : "[end]");
    ASSERT_TRUE(from < to && to != std::string::npos) << run.output;
    std::string part = run.output.substr(from, to - from);
    EXPECT_EQ(Contains(part, "warning: the ssh command lacks -T"), rows[i].noT) << part;
    EXPECT_EQ(Contains(part, "warning: the ssh command lacks -o BatchMode=yes"), rows[i].noBatch) << part;
  }
}

// Aliases in vorndex.ini whose servers cannot be reached: a TCP port that
// refuses (a listener's port, closed again), a pipe nobody serves, and a
// DetachedServer whose program does not exist.
class UnreachableAliases {
 public:
  UnreachableAliases() {
    PlatformListener listener = PlatformTcpListen("127.0.0.1", 0);
    if (listener != nullptr) {
      port_ = std::to_string(PlatformListenerPort(listener));
      PlatformListenerClose(listener);
    }
    pipe_ = PlatformLocalPipeName("vx-nobody-serves");
    command_ = programs_.Dir() + "/no-such-program --stdio";
    written_ = !port_.empty() &&
               windows_.Write("vorndex.ini", "[refused]\nConnect = 'Protocol=TCP;Host=127.0.0.1;Port=" + port_ +
                                                 "'\n[nopipe]\nConnect = 'Protocol=Local;Path=" + pipe_ +
                                                 "'\n[noprogram]\nConnect = 'Protocol=DetachedServer;Command={" +
                                                 command_ + "}'\n");
  }
  bool Written() const { return written_; }
  const std::string& Port() const { return port_; }
  const std::string& Pipe() const { return pipe_; }
  const std::string& Command() const { return command_; }

 private:
  vxtest::WindowsDir windows_;
  vxtest::TempDir programs_;
  std::string port_, pipe_, command_;
  bool written_ = false;
};

// The lines of a text, their line ends dropped.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// A connection that cannot be made is told by the library's record, by one
// line naming the alias, its transport and what was tried (with a Winsock
// number's meaning), and each record once, a repeated one with its count;
// cat says that it could not connect instead of an errno.
TEST(VorndexErrors, FailedConnectionsNameTheAliasAndWhatWasTried) {
  UnreachableAliases aliases;
  ASSERT_TRUE(aliases.Written());
  struct Row {
    std::string server, record, explanation;
  } rows[] = {
      {"refused", "HY000 0 TCP Verbindungsfehler (connect): 10061",
       "vorndex: alias refused: could not connect over TCP to 127.0.0.1 port " + aliases.Port() +
           ": 10061: connection refused"},
      {"nopipe", "HY000 0 Lokaler Verbindungsfehler (connect): ",
       "vorndex: alias nopipe: could not connect over Local to the pipe " + aliases.Pipe()},
      {"noprogram", "HY000 0 Verbindungsfehler (connect): ",
       "vorndex: alias noprogram: could not start the DetachedServer command \"" + aliases.Command() + "\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    PlatformProcessResult check = RunProgram(kVorndex, {"check", row.server});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_TRUE(Contains(check.output, row.server + ": failed")) << check.output;
    PlatformProcessResult cat = RunProgram(kVorndex, {"cat", "//" + row.server + "/etc/services"});
    EXPECT_EQ(cat.exitCode, 1);
    EXPECT_TRUE(Contains(cat.errors, "vorndex: cat: //" + row.server + "/etc/services: could not connect to the server " +
                                         row.server))
        << cat.errors;
    EXPECT_FALSE(Contains(cat.errors, "errno")) << cat.errors;
    for (const PlatformProcessResult* run : {&check, &cat}) {
      std::vector<std::string> lines = LinesOf(run->errors);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].compare(0, row.record.size(), row.record), 0) << run->errors;
      EXPECT_TRUE(Contains(run->errors, row.explanation + HostLineEnd())) << run->errors;
      // The steps after the failed connect each refuse the missing handle:
      // one line with the count.
      EXPECT_TRUE(Contains(run->errors, "ltiges Handle (")) << run->errors;
      for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << run->errors;
    }
  }
}

// The library's messages are Windows-1252: vorndex shows "Ungültiges" in the
// locale's characters on POSIX (UTF-8 there, the byte itself in the C
// locale); on Windows a pipe gets the bytes unchanged whatever the locale.
TEST(VorndexMessages, InTheTerminalsCharacters) {
  UnreachableAliases aliases;
  ASSERT_TRUE(aliases.Written());
  bool windows = HostLineEnd() == "\r\n";
  struct Row {
    const char* variable;
    const char* word;
  } rows[] = {
      {"LC_ALL=C.UTF-8", windows ? "Ung\xFCltiges Handle" : "Ung\xC3\xBCltiges Handle"},
      {"LC_ALL=C", "Ung\xFCltiges Handle"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable);
    const char* environment[] = {row.variable, nullptr};
    PlatformProcessResult run = RunProgram(kVorndex, {"check", "refused"}, environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.errors, std::string("HY000 0 ") + row.word)) << run.errors;
  }
}

TEST(VorndexCommandLine, HelpVersionAndBadUsage) {
  PlatformProcessResult help = RunProgram(kVorndex, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Contains(help.output, "usage: vorndex COMMAND"));
  PlatformProcessResult version = RunProgram(kVorndex, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(Contains(version.output, "vorndex 1."));
  for (const char* command : {"services-path", "preview", "resolve", "cat", "aliases", "check"}) {
    SCOPED_TRACE(command);
    PlatformProcessResult usage = RunProgram(kVorndex, {command, "--help"});
    EXPECT_EQ(usage.exitCode, 0);
    EXPECT_TRUE(Contains(usage.output, std::string("usage: vorndex ") + command)) << usage.output;
  }
  const std::vector<std::vector<std::string>> bad = {
      {}, {"frobnicate"}, {"resolve", "only-one"}, {"cat"}, {"services-path", "extra"}, {"aliases", "extra"}};
  for (const auto& arguments : bad) {
    SCOPED_TRACE(arguments.empty() ? "no command" : arguments[0]);
    PlatformProcessResult run = RunProgram(kVorndex, arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.errors, "usage: vorndex")) << run.errors;
  }
}

}  // namespace
