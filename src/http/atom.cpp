#include "http/atom.h"

#include "http/misc.h"

Atom::~Atom() {
  // A count above 0 means a holder still uses the object being destroyed.
  if (count_ != 0) http_assert_fail("src/atom", __LINE__, __func__);
}
