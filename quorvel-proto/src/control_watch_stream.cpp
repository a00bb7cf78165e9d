#include "quorvel/proto/control_watch_stream.h"

namespace quorvel::proto {

void WatchUploadReader::note_dropped() {
  ++dropped_;
  ++unwarned_;
  const base::Clock::time_point now = clock_.now();
  if (last_warning_ && now - *last_warning_ < DROPPED_UPLOAD_WARNING_INTERVAL) {
    return;
  }
  // The field says how many frames this warning stands for, the quiet ones included.
  log_.with("dropped", unwarned_).warn("{}", DROPPED_UPLOAD_WARNING);
  ++warnings_;
  unwarned_ = 0;
  last_warning_ = now;
}

} // namespace quorvel::proto
