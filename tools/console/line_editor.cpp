#include "vek/console/line_editor.h"

#include <histedit.h>

#include <cstdio>
#include <string>

#include "vek/console/parse.h"

namespace vek::console {

namespace {

class EditLineSource : public LineSource {
 public:
  EditLineSource(const char* program, const char* prompt) : prompt_(prompt) {
    el_ = el_init(program, stdin, stderr, stderr);
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    history(history_, &ev, H_SETUNIQUE, 1);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_PROMPT, &EditLineSource::promptOf);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    // The user's ~/.editrc, as other programs using the library read it.
    el_source(el_, nullptr);
  }
  ~EditLineSource() override {
    el_end(el_);
    history_end(history_);
  }
  EditLineSource(const EditLineSource&) = delete;
  EditLineSource& operator=(const EditLineSource&) = delete;

  std::optional<std::string> next() override {
    int count = 0;
    const char* text = el_gets(el_, &count);
    if (text == nullptr || count <= 0) return std::nullopt;
    std::string line(text, static_cast<size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) {
      HistEvent ev;
      history(history_, &ev, H_ENTER, line.c_str());
    }
    // The console answers a line over the limit with an error.
    if (line.size() > kMaxLineBytes + 1) line.resize(kMaxLineBytes + 1);
    return line;
  }

 private:
  static char* promptOf(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return const_cast<char*>(static_cast<EditLineSource*>(self)->prompt_);
  }

  const char* prompt_;
  EditLine* el_ = nullptr;
  History* history_ = nullptr;
};

}  // namespace

std::unique_ptr<LineSource> editLineSource(const char* program, const char* prompt) {
  return std::make_unique<EditLineSource>(program, prompt);
}

}  // namespace vek::console
