// A window stand-in for tests of the launcher object: it records every event,
// clipboard text, dialog and quit, answers dialogs as told, and can hold the
// calling thread inside one event so that a test sees an action while it is
// under way (the object never holds its mutex while it emits).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/app.h"

namespace pgtest {

class RecordingHost : public pg::launcher::Host {
 public:
  struct Event {
    std::string name;
    pg::Json payload;
  };
  struct Dialog {
    std::string title;
    std::string proposed;
  };

  pg::Status Copy(const std::string& text) override {
    std::lock_guard g(mu_);
    copied.push_back(text);
    return copyResult;
  }

  void Emit(const std::string& name, const pg::Json& payload) override {
    std::unique_lock lk(mu_);
    events_.push_back({name, payload});
    if (holdName_.empty() || name != holdName_ || holding_ || --holdCount_ > 0) return;
    holding_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }

  pg::Result<std::string> OpenFile(const std::string& title) override {
    std::lock_guard g(mu_);
    dialogs.push_back({title, ""});
    return openAnswer;
  }

  void Quit() override {
    std::lock_guard g(mu_);
    ++quits;
  }

  pg::Result<std::string> SaveFile(const std::string& title,
                                   const std::string& proposedName) override {
    std::lock_guard g(mu_);
    dialogs.push_back({title, proposedName});
    return saveAnswer;
  }

  // Holds the thread that emits the nth next event of this name until
  // release().
  void holdAt(const std::string& name, int nth = 1) {
    std::lock_guard g(mu_);
    holdName_ = name;
    holdCount_ = nth;
    holding_ = false;
    released_ = false;
  }
  bool waitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return holding_; });
  }
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  // The lines of "progress" events of one playground, in order (the events
  // that carry only a fraction have none).
  std::vector<std::string> progress(const std::string& playground) const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == "progress" && e.payload.value("playground", "") == playground &&
          e.payload.contains("line")) {
        out.push_back(e.payload.value("line", ""));
      }
    }
    return out;
  }
  // The fractions of "progress" events of one playground, in order.
  std::vector<double> fractions(const std::string& playground) const {
    std::lock_guard g(mu_);
    std::vector<double> out;
    for (const auto& e : events_) {
      if (e.name == "progress" && e.payload.value("playground", "") == playground &&
          e.payload.contains("fraction") && e.payload["fraction"].is_number()) {
        out.push_back(e.payload["fraction"].get<double>());
      }
    }
    return out;
  }
  void clear() {
    std::lock_guard g(mu_);
    events_.clear();
  }

  // Set by the test before the calls; read under no lock afterwards.
  pg::Status copyResult;
  pg::Result<std::string> openAnswer = std::string();
  pg::Result<std::string> saveAnswer = std::string();
  std::vector<std::string> copied;
  std::vector<Dialog> dialogs;
  int quits = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::string holdName_;
  int holdCount_ = 0;
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace pgtest
