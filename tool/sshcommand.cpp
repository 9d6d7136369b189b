#include "tool/sshcommand.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ssh's single-letter options that take a value, in the same word or the
// next.
constexpr const char* kWithValue = "BbcDEeFIiJLlmOoPpQRSWw";

// The words of a command line: blanks separate them, double quotes group
// them (enough to tell a program and its options apart).
std::vector<std::string> CommandWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

bool SameText(std::string a, std::string b) {
  for (std::string* text : {&a, &b})
    for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == b;
}

// An -o value, "Key=value" or "Key value": what it does to the check.
void ReadSetting(const std::string& setting, SshCommandCheck* check) {
  size_t split = setting.find_first_of("= \t");
  size_t from = split == std::string::npos ? split : setting.find_first_not_of("= \t", split);
  std::string key = setting.substr(0, split);
  std::string value = from == std::string::npos ? "" : setting.substr(from);
  if (SameText(key, "BatchMode")) check->batchMode = SameText(value, "yes");
  if (SameText(key, "RequestTTY")) check->noTerminal = SameText(value, "no");
}

}  // namespace

SshCommandCheck SshCommandInspect(const char* commandLine) {
  SshCommandCheck check{false, false, false};
  if (commandLine == nullptr) return check;
  std::vector<std::string> words = CommandWords(commandLine);
  if (words.empty()) return check;
  std::string program = words[0].substr(words[0].find_last_of("/\\") + 1);
  check.isSsh = SameText(program, "ssh") || SameText(program, "ssh.exe");
  if (!check.isSsh) return check;
  // ssh reads options before the host and again right after it; the next
  // word that is no option begins the server's command.
  int plainWords = 0;
  for (size_t i = 1; i < words.size() && plainWords < 2; ++i) {
    const std::string& word = words[i];
    if (word.size() < 2 || word[0] != '-') {
      ++plainWords;
      continue;
    }
    for (size_t k = 1; k < word.size(); ++k) {
      char letter = word[k];
      if (letter == 'T') check.noTerminal = true;
      if (std::strchr(kWithValue, letter) == nullptr) continue;
      std::string value = k + 1 < word.size() ? word.substr(k + 1) : i + 1 < words.size() ? words[++i] : "";
      if (letter == 'o') ReadSetting(value, &check);
      break;
    }
  }
  return check;
}
