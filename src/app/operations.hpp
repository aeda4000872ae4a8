// The desktop service's operations by name, for the bridges between the user
// interface and the service (the window's script messages, the loopback HTTP
// bridge). Arguments arrive as a JSON array in the order of the operation's
// parameters; the answer is the JSON form of the result, null for operations
// that only succeed or fail. Arguments are checked here and nowhere else: a
// call naming no operation, with too many or too few arguments, with an
// argument of the wrong type, or whose arguments are no JSON array reaches
// no operation and changes nothing. A failure of the operation itself
// carries the service's message unchanged (the user interface matches it by
// its wording).
//
// Events do not pass through here: the service sends kStateEvent and
// kLogEvent through Host::Emit, and a bridge forwards them as they are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/service.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tessaline::app {

class Operations {
public:
    explicit Operations(std::shared_ptr<Service> service);

    // Runs the operation `name` with `args`. May be called from many threads
    // at once; an operation blocks its caller as long as it runs (starting
    // sharing, dialogs of the host).
    base::Result<base::OrderedJson> Call(std::string_view name, const base::OrderedJson& args) const;
    // The same with the arguments as JSON text, answering JSON text (invalid
    // UTF-8 replaced; "<", ">" and "&" escaped, so it is safe inside a page).
    base::Result<std::string> CallJSON(std::string_view name, std::string_view args) const;

    // Every operation name, sorted.
    static std::vector<std::string> Names();

private:
    const std::shared_ptr<Service> service_;
};

}  // namespace tessaline::app
