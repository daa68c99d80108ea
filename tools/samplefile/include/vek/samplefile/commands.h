// What `vek-file` does, one function per command, so that the tests run
// the commands themselves. Each returns the process exit status:
// 0 done (verify: the file is sound), 1 the file is unsound or cannot be
// turned into what was asked (verify's faults, a refused export, an empty
// stretch), 2 a file cannot be read or written. Messages go to `err`.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace vek::samplefile {

struct InfoOptions {
  bool json = false;
  bool blocks = false;  // text: one line per block
};
int runInfo(const std::string& file, const InfoOptions& options, std::ostream& out, std::ostream& err);

int runVerify(const std::string& file, std::ostream& out, std::ostream& err);

int runExportCsv(const std::string& file, const std::string& csv, std::ostream& err);
int runExportWav(const std::string& file, const std::string& wav, std::ostream& err);

struct PlotOptions {
  std::string png;
  std::optional<double> fromMs;
  std::optional<double> toMs;
  std::string events;  // a `vek-monitor --json` log, or empty
  int width = 1200;
  int height = 480;
};
int runPlot(const std::string& file, const PlotOptions& options, std::ostream& err);

int runCut(const std::string& file, double fromMs, double toMs, const std::string& out, std::ostream& err);

}  // namespace vek::samplefile
