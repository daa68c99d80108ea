// The vek-sim command line: modes, options, the read loop.
#include <fstream>
#include <iostream>
#include <sstream>

#include "vek/console/console.h"
#include "vek/console/parse.h"

namespace vek::console {

namespace {

constexpr const char* kUsage =
    "usage: vek-sim console [options]      commands from standard input\n"
    "       vek-sim run SCRIPT [options]   commands from a file\n"
    "options:\n"
    "  --json               one JSON object per command on standard output\n"
    "  --board original|2015|2016|0xNN   the version byte the board answers (default 2015)\n"
    "  --seed N             all randomness of the model (default 1)\n"
    "  --files DIR          where object-manager file names map (default ./vek-files)\n"
    "  --trace              debug output live on standard error\n"
    "  --bus-ns N           time of one 8-bit port access in ns, at least 1 (default 1000)\n";

struct BadOption : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint8_t parseBoard(const std::string& v) {
  if (v == "original") return sim::version_byte::kOriginal;
  if (v == "2015") return sim::version_byte::k2015;
  if (v == "2016") return sim::version_byte::k2016;
  try {
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
      return static_cast<uint8_t>(parseUnsigned(v, "--board", 0xFF));
  } catch (const ParseError& e) {
    throw BadOption(e.what());
  }
  throw BadOption("--board: expected original, 2015, 2016 or a 0xNN byte, not '" + v + "'");
}

uint64_t number(const std::string& opt, const std::string& v, uint64_t min) {
  uint64_t n;
  try {
    n = parseUnsigned(v, opt);
  } catch (const ParseError& e) {
    throw BadOption(e.what());
  }
  if (n < min) throw BadOption(opt + ": at least " + std::to_string(min));
  return n;
}

}  // namespace

int vekSimMain(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
               bool stdinIsTerminal) {
  ConsoleOptions options;
  std::string mode;
  std::string script;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
      std::string a = args[i];
      if (a == "-h" || a == "--help") {
        out << kUsage;
        return 0;
      }
      if (a.rfind("--", 0) != 0) {
        if (mode.empty()) {
          mode = a;
          if (mode != "console" && mode != "run") throw BadOption("unknown mode '" + mode + "'");
        } else if (mode == "run" && script.empty()) {
          script = a;
        } else {
          throw BadOption("unexpected argument '" + a + "'");
        }
        continue;
      }
      std::string value;
      bool hasValue = false;
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        hasValue = true;
      }
      auto need = [&]() -> std::string {
        if (hasValue) return value;
        if (i + 1 >= args.size()) throw BadOption(a + " needs a value");
        return args[++i];
      };
      auto flag = [&] {
        if (hasValue) throw BadOption(a + " takes no value");
      };
      if (a == "--json") {
        flag();
        options.json = true;
      } else if (a == "--trace") {
        flag();
        options.machine.trace = true;
      } else if (a == "--board") {
        options.machine.boardVersionByte = parseBoard(need());
      } else if (a == "--seed") {
        options.machine.seed = number(a, need(), 0);
      } else if (a == "--files") {
        options.machine.filesDirectory = need();
        if (options.machine.filesDirectory.empty()) throw BadOption("--files needs a directory");
      } else if (a == "--bus-ns") {
        options.machine.busNs = number(a, need(), 1);
      } else {
        throw BadOption("unknown option '" + a + "'");
      }
    }
    if (mode.empty()) throw BadOption("say console or run SCRIPT");
    if (mode == "run" && script.empty()) throw BadOption("run needs a SCRIPT");
  } catch (const BadOption& e) {
    err << "vek-sim: " << e.what() << "\n" << kUsage;
    return 2;
  }

  std::ifstream file;
  std::istream* source = &in;
  if (mode == "run") {
    file.open(script);
    if (!file) {
      err << "vek-sim: cannot read script '" << script << "'\n";
      return 2;
    }
    source = &file;
  }
  bool prompt = mode == "console" && stdinIsTerminal;

  std::unique_ptr<Console> console;
  try {
    console = std::make_unique<Console>(options, out);
  } catch (const std::exception& e) {
    err << "vek-sim: cannot build the machine: " << e.what() << "\n";
    return 2;
  }
  std::string line;
  while (true) {
    if (prompt) err << "vek> " << std::flush;
    if (!std::getline(*source, line)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!console->execute(line)) break;
  }
  if (prompt) err << "\n";
  return console->exitStatus();
}

}  // namespace vek::console

