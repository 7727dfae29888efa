/*
 * Passes capture results to one consumer through slots under one mutex. A newer frame replaces an
 * unread one and takes over its damage. The cursor and note slots keep only the latest value.
 * Frames the consumer gives back wait in a bounded pool for the capture side to take. next_event
 * hands out a frame first, then a cursor, then a note, then the end.
 */
#include "tavrik-pal/pipeline.hpp"

#include <utility>

namespace tavrik_pal::pipeline {

void Mailbox::put_frame(frame::Frame picture) {
  std::optional<frame::Frame> unwanted;  // freed after the lock is let go
  {
    std::lock_guard lock(mutex_);
    // The replaced frame was never delivered, so its damage is added to the new one; otherwise
    // regions changed only in it would never be redrawn.
    if (frame_) {
      frame::DamageSet& damage = picture.damage;
      const frame::DamageSet& old = frame_->damage;
      if (!damage.whole) {
        if (old.whole) {
          damage.make_whole();
        } else {
          damage.rects.insert(damage.rects.end(), old.rects.begin(), old.rects.end());
        }
      }
      stats_->dropped.fetch_add(1);
      // The pool keeps at most kMostReturned frames; past that the old frame goes to unwanted and
      // is freed once the lock is released.
      if (returned_.size() < kMostReturned) {
        returned_.push_back(std::move(*frame_));
      } else {
        unwanted = std::move(frame_);
      }
    }
    frame_ = std::move(picture);
  }
  changed_.notify_one();
}

void Mailbox::give_back(frame::Frame used) {
  std::lock_guard lock(mutex_);
  if (returned_.size() < kMostReturned) returned_.push_back(std::move(used));
}

std::vector<frame::Frame> Mailbox::take_returned() {
  std::lock_guard lock(mutex_);
  return std::exchange(returned_, {});
}

void Mailbox::put_cursor(capture::CursorState state) {
  {
    std::lock_guard lock(mutex_);
    cursor_ = std::move(state);
  }
  changed_.notify_one();
}

void Mailbox::put_recovered(std::string note) {
  {
    std::lock_guard lock(mutex_);
    note_ = std::move(note);
  }
  changed_.notify_one();
}

void Mailbox::finish(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    end_error_ = std::move(error);
  }
  changed_.notify_all();
}

PipelineEvent Mailbox::next_event(std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mutex_);
  // Waits at most once, so a timeout or a spurious wakeup falls through and can return Nothing.
  if (!frame_ && !cursor_ && !note_ && !ended_) changed_.wait_for(lock, wait);

  if (frame_) {
    PipelineEvent event = PipelineEvent::Frame{std::move(*frame_)};
    frame_.reset();
    stats_->delivered.fetch_add(1);
    return event;
  }
  if (cursor_) {
    PipelineEvent event = PipelineEvent::Cursor{std::move(*cursor_)};
    cursor_.reset();
    return event;
  }
  if (note_) {
    PipelineEvent event = PipelineEvent::Recovered{std::move(*note_)};
    note_.reset();
    return event;
  }
  // Once finish has run and the other slots are drained, every call returns Stopped with the same
  // error.
  if (ended_) return PipelineEvent::Stopped{end_error_};
  return PipelineEvent::Nothing{};
}

}  // namespace tavrik_pal::pipeline
