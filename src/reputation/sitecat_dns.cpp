// The MX query of the category service. Kept apart from the request code:
// the resolver headers declare a type named like the HTTP header model.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>

#include "reputation/sitecat.h"

namespace {

// The answer buffer of one MX query.
constexpr int MX_ANSWER_SIZE = 1024;

// Owns a resolver state for one query; the state reads the system's
// resolver configuration (servers, time-out, attempts).
class Resolver {
  public:
    Resolver() { ok_ = res_ninit(&state_) == 0; }
    ~Resolver() {
        if (ok_) res_nclose(&state_);
    }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    bool ok() const { return ok_; }
    res_state get() { return &state_; }

  private:
    struct __res_state state_ {};
    bool ok_ = false;
};

}  // namespace

int getmx(SitecatScores& scores, const std::string& name) {
    scores.fill(0);
    Resolver resolver;
    if (!resolver.ok()) return -1;
    unsigned char answer[MX_ANSWER_SIZE];
    int len = res_nquery(resolver.get(), name.c_str(), ns_c_in, ns_t_mx, answer, sizeof answer);
    if (len <= 0) return -1;
    // A longer answer was cut to the buffer: what is there is parsed, and a
    // record cut in the middle makes the whole answer a failure.
    return sitecat_parse_mx(answer, std::min(len, MX_ANSWER_SIZE), scores);
}
