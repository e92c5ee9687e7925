// Atom: a reference count for objects shared under their owner's lock.
#pragma once

// Starts at 1. Not atomic: callers hold the lock guarding the shared object.
class Atom {
 public:
  Atom() = default;
  // Destroying an Atom whose count is not 0 is a fatal assertion.
  ~Atom();
  Atom(const Atom&) = delete;
  Atom& operator=(const Atom&) = delete;

  // Adds a holder; returns this.
  Atom* New() {
    ++count_;
    return this;
  }
  // Drops a holder; true when it was the last (the caller destroys it).
  bool Delete() { return --count_ == 0; }
  int count_get() const { return count_; }

 private:
  int count_ = 1;
};
