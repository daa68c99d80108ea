#include "vek/samplefile/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vek::samplefile {

namespace {

std::string why(int error) { return std::strerror(error); }

}  // namespace

Reader::Reader(const std::string& path) : path_(path) {
  // Non-blocking so that a FIFO named by mistake is refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError("cannot open " + path + ": " + why(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw FileError("cannot read " + path + ": " + why(error));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw FileError(path + " is a directory, not a sample file");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw FileError(path + " is not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file_ = ::fdopen(fd, "rb");
  if (file_ == nullptr) {
    const int error = errno;
    ::close(fd);
    throw FileError("cannot read " + path + ": " + why(error));
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

Reader::~Reader() {
  if (file_ != nullptr) std::fclose(file_);
}

void Reader::readExactly(void* buffer, size_t bytes) {
  if (bytes == 0) return;
  if (std::fread(buffer, 1, bytes, file_) != bytes) {
    const int error = errno;
    if (std::ferror(file_)) throw FileError("cannot read " + path_ + ": " + why(error));
    throw FileError(path_ + " changed while being read: it ended early");
  }
  position_ += bytes;
}

void Reader::skip(uint64_t bytes) {
  if (bytes == 0) return;
  if (::fseeko(file_, static_cast<off_t>(position_ + bytes), SEEK_SET) != 0) {
    throw FileError("cannot read " + path_ + ": " + why(errno));
  }
  position_ += bytes;
}

bool Reader::next(Entry& entry, bool withSamples) {
  return next(entry, [withSamples](const BlockHeader&) { return withSamples; });
}

bool Reader::next(Entry& entry, const std::function<bool(const BlockHeader&)>& want) {
  entry.samples.clear();
  if (done_ || position_ >= size_) return false;
  entry.index = index_++;
  entry.offset = position_;
  entry.bodyBytes = 0;

  const uint64_t left = size_ - position_;
  uint8_t raw[kHeaderSize] = {};
  entry.headerBytes = static_cast<uint32_t>(left < kHeaderSize ? left : kHeaderSize);
  readExactly(raw, entry.headerBytes);
  entry.header = decodeHeader(raw);
  if (!entry.headerComplete() || entry.lengthUnusable()) {
    done_ = true;
    return true;
  }

  const uint64_t body = entry.header.entryLength - kHeaderSize;
  const uint64_t bodyLeft = size_ - position_;
  entry.bodyBytes = body < bodyLeft ? body : bodyLeft;
  if (entry.bodyBytes < body) done_ = true;

  if (!want(entry.header)) {
    skip(entry.bodyBytes);
    return true;
  }
  buffer_.resize(entry.bodyBytes);
  readExactly(buffer_.data(), buffer_.size());
  const uint32_t count = entry.samplesPresent();
  entry.samples.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    entry.samples[i] = static_cast<uint16_t>(buffer_[2 * i] | (buffer_[2 * i + 1] << 8));
  }
  return true;
}

}  // namespace vek::samplefile
