#include "http/atom.h"

#include "runtime/mem.h"

Atom::~Atom() {
  // A count above 0 means a holder still uses the object being destroyed.
  QV_CHECK(count_ == 0);
}
