// The built vorndex against fixtures: the preview line against what
// register-service then appends, byte for byte, over a table of services
// files; the location of the file; path composition, reading files and the
// profile's aliases without a server; help, version and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"the switch alone", "a 1/tcp\n", {}},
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
    EXPECT_EQ(LineAfter(preview.output, "file "), sandbox.Path() + HostLineEnd());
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
    if (!c.values.empty()) {
      EXPECT_EQ(again.exitCode, 0);
      EXPECT_TRUE(Contains(again.output, "already present at line")) << again.output;
    }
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
  EXPECT_TRUE(Contains(run.output, "path " + sandbox.Path())) << run.output;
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

// A cut "Connect" (a value that was not quoted and lost all after its first
// ";"), one that names no protocol, and a translation file that does not
// load are flagged; a sound alias is not.
TEST(VorndexAliases, FlagsCutValuesAndMissingTables) {
  vxtest::WindowsDir windows;
  vxtest::TempDir tables;
  std::string table = tables.Write("good.tbl", "65:66\n");
  ASSERT_TRUE(windows.Write("vorndex.ini",
                            "[sound]\nConnect = 'Protocol=TCP;Host=127.0.0.1;Port=7000'\nCodeTranslation = " + table +
                                "\n"
                                "[cut]\nConnect = Host=127.0.0.1;Protocol=TCP;Port=7000\n"
                                "[badtable]\nConnect = \"Protocol=Local;Path=x\"\nCodeTranslation = missing.tbl\n"
                                "[plain]\nOther = 1\n"));
  PlatformProcessResult run = RunProgram(kVorndex, {"aliases"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const std::string& out = run.output;
  size_t sound = out.find("[sound]"), cut = out.find("[cut]"), bad = out.find("[badtable]"),
         plain = out.find("[plain]");
  ASSERT_TRUE(sound < cut && cut < bad && bad < plain && plain != std::string::npos) << out;
  std::string soundPart = out.substr(sound, cut - sound), cutPart = out.substr(cut, bad - cut),
              badPart = out.substr(bad, plain - bad), plainPart = out.substr(plain);
  EXPECT_FALSE(Contains(soundPart, "warning")) << soundPart;
  EXPECT_TRUE(Contains(cutPart, "Connect = Host=127.0.0.1")) << cutPart;
  EXPECT_TRUE(Contains(cutPart, "warning: Connect names no Protocol")) << cutPart;
  EXPECT_TRUE(Contains(cutPart, "looks cut")) << cutPart;
  EXPECT_TRUE(Contains(run.errors, "HY000 0 In der Verbindungs Zeichenkette ist kein Protokoll angegeben"))
      << run.errors;
  EXPECT_TRUE(Contains(badPart, "warning: the translation file missing.tbl does not load")) << badPart;
  EXPECT_TRUE(Contains(plainPart, "not an alias")) << plainPart;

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
