/*
 * Turns a call made by name with JSON arguments into a typed call on the Service, and its result
 * back into JSON. Call finds the name in one static table, checks the argument list against the
 * entry's kinds, then runs the entry's function on an Args view of that list; records are decoded
 * inside that function, before it calls the service. CallJSON puts parsing and encoding around
 * Call, and Names reads the same table. The table is only read once built, so concurrent calls
 * share it without a lock.
 */
#include "app/operations.hpp"

#include <functional>
#include <map>

#include "base/format.hpp"

namespace tessaline::app {
namespace {

using Answer = base::Result<base::OrderedJson>;

// What an argument must be in JSON before an operation may see it.
enum class Kind { Text, Flag, Version, Record, List };

std::string_view describe(Kind kind) {
    switch (kind) {
        case Kind::Text: return "a text";
        case Kind::Flag: return "true or false";
        case Kind::Version: return "a whole number of 0 or more";
        case Kind::Record: return "an object";
        case Kind::List: return "a list";
    }
    return "";
}

bool isKind(const base::OrderedJson& value, Kind kind) {
    switch (kind) {
        case Kind::Text: return value.is_string();
        case Kind::Flag: return value.is_boolean();
        case Kind::Version:
            // nlohmann parses 2 from text as unsigned, but a number put into the JSON from a
            // signed C++ integer stays signed, so a signed one passes if it is not negative. The
            // unsigned test comes first, so values above the int64_t range are accepted
            // unconverted; -1 and 1.0 are refused.
            return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
        case Kind::Record: return value.is_object();
        case Kind::List: return value.is_array();
    }
    return false;
}

// The arguments of one call, their number and kinds already checked.
class Args {
public:
    Args(std::string_view op, const base::OrderedJson& list) : op_(op), list_(list) {}

    // These accessors check neither index nor type: const operator[] needs an index inside the
    // list, and get throws on another kind. Each table entry must therefore read position i as the
    // kind it lists at position i.
    std::string text(size_t i) const { return list_[i].get<std::string>(); }
    bool flag(size_t i) const { return list_[i].get<bool>(); }
    uint64_t version(size_t i) const { return list_[i].get<uint64_t>(); }

    // Decodes an object into a record; a member of the wrong type refuses
    // the call.
    template <typename T>
    base::Result<T> record(size_t i) const {
        T out{};
        if (auto err = decode(list_[i], out, i)) return base::fail(err);
        return out;
    }

    // Decodes a list whose every entry is an object.
    template <typename T>
    base::Result<std::vector<T>> records(size_t i) const {
        std::vector<T> out;
        // Call has checked only that the argument is a list, so its entries are checked here. An
        // empty list is accepted and gives an empty vector; the first bad entry refuses the whole
        // list.
        for (const auto& entry : list_[i]) {
            if (!entry.is_object())
                return base::fail(base::errorf("argument %d of %s must be a list of objects", i + 1, op_));
            // Decodes straight into the new last element. The position in the message is that of
            // the argument, not of the entry: a bad third webhook is still reported as argument 1
            // of SaveWebhooks.
            if (auto err = decode(entry, out.emplace_back(), i)) return base::fail(err);
        }
        return out;
    }

private:
    template <typename T>
    base::Error decode(const base::OrderedJson& value, T& out, size_t i) const {
        try {
            from_json(value, out);
        } catch (const base::OrderedJson::exception& e) {
            return base::errorf("argument %d of %s: %s", i + 1, op_, base::jsonErrorText(e));
        }
        return {};
    }

    // Neither member owns its data, so an Args must not outlive the name and list it was built
    // from; Call makes it as a temporary for a single run.
    std::string_view op_;
    const base::OrderedJson& list_;
};

struct Operation {
    std::vector<Kind> params;
    std::function<Answer(Service&, const Args&)> run;
};

// Operations that only succeed or fail answer null.
Answer done(const base::Error& err) {
    if (err) return base::fail(err);
    return base::OrderedJson(nullptr);
}

// Overload resolution prefers this more specialized template for a Result, so a failed service
// call answers its error; the plain overload below would treat the Result itself as the value.
template <typename T>
Answer answer(const base::Result<T>& result) {
    if (!result) return base::fail(result.error());
    return base::OrderedJson(*result);
}

// For service methods without an error in their return type. Addresses is one: while the app is
// locked it returns an empty list, so the answer is [] and no error.
template <typename T>
Answer answer(const T& value) {
    return base::OrderedJson(value);
}

// The one table of what the user interface may call.
const std::map<std::string, Operation, std::less<>>& table() {
    // A function-local static is initialized once, even when several threads arrive together.
    // std::less<> lets find and contains take a string_view without building a std::string.
    static const std::map<std::string, Operation, std::less<>> operations = {
        // Sharing and the saved setup.
        {"State", {{}, [](Service& s, const Args&) { return answer(s.State()); }}},
        {"Profile", {{}, [](Service& s, const Args&) { return answer(s.Profile()); }}},
        {"LiveProfile", {{}, [](Service& s, const Args&) { return answer(s.LiveProfile()); }}},
        {"SaveProfile", {{Kind::Record, Kind::Version}, [](Service& s, const Args& a) -> Answer {
             auto profile = a.record<Profile>(0);
             if (!profile) return base::fail(profile.error());
             // The version is the profileVersion the caller got with State; the service refuses
             // the setup when its own number has moved on.
             return done(s.SaveProfile(std::move(*profile), a.version(1)));
         }}},
        {"Start", {{Kind::Record, Kind::Version}, [](Service& s, const Args& a) -> Answer {
             auto profile = a.record<Profile>(0);
             if (!profile) return base::fail(profile.error());
             return done(s.Start(std::move(*profile), a.version(1)));
         }}},
        {"StartSaved", {{}, [](Service& s, const Args&) { return done(s.StartSaved()); }}},
        {"Stop", {{}, [](Service& s, const Args&) { return done(s.Stop()); }}},
        {"Addresses", {{}, [](Service& s, const Args&) { return answer(s.Addresses()); }}},
        {"PickFolder", {{}, [](Service& s, const Args&) { return answer(s.PickFolder()); }}},
        {"PickFile", {{}, [](Service& s, const Args&) { return answer(s.PickFile()); }}},
        // The picker inside the page: a folder, and whether to list its files.
        {"ListFolder", {{Kind::Text, Kind::Flag},
                        [](Service& s, const Args& a) { return answer(s.ListFolder(a.text(0), a.flag(1))); }}},
        {"ServiceShutdown", {{}, [](Service& s, const Args&) { return done(s.ServiceShutdown()); }}},
        // The log view.
        {"Logs", {{}, [](Service& s, const Args&) { return answer(s.Logs()); }}},
        {"ClearLogs", {{}, [](Service& s, const Args&) { return done(s.ClearLogs()); }}},
        {"ExportLogs", {{}, [](Service& s, const Args&) { return answer(s.ExportLogs()); }}},
        {"LogSettings", {{}, [](Service& s, const Args&) { return answer(s.LogSettings()); }}},
        {"SaveLogSettings", {{Kind::Record}, [](Service& s, const Args& a) -> Answer {
             auto settings = a.record<LogSettings>(0);
             if (!settings) return base::fail(settings.error());
             return done(s.SaveLogSettings(std::move(*settings)));
         }}},
        {"OpenLogFolder", {{}, [](Service& s, const Args&) { return done(s.OpenLogFolder()); }}},
        {"VerifyAudit", {{}, [](Service& s, const Args&) { return answer(s.VerifyAudit()); }}},
        // The app lock.
        {"Lock", {{}, [](Service& s, const Args&) {
             s.Lock();
             return done({});
         }}},
        {"Unlock", {{Kind::Text}, [](Service& s, const Args& a) { return done(s.Unlock(a.text(0))); }}},
        {"SetAppPassword", {{Kind::Text, Kind::Text},
                            [](Service& s, const Args& a) { return done(s.SetAppPassword(a.text(0), a.text(1))); }}},
        // The app settings.
        {"Settings", {{}, [](Service& s, const Args&) { return answer(s.Settings()); }}},
        {"SaveSettings", {{Kind::Record}, [](Service& s, const Args& a) -> Answer {
             auto view = a.record<SettingsView>(0);
             if (!view) return base::fail(view.error());
             return done(s.SaveSettings(*view));
         }}},
        // Monitoring and integrations.
        {"Dashboard", {{}, [](Service& s, const Args&) { return answer(s.Dashboard()); }}},
        {"Disconnect", {{Kind::Text}, [](Service& s, const Args& a) { return done(s.Disconnect(a.text(0))); }}},
        {"SaveWebhooks", {{Kind::List}, [](Service& s, const Args& a) -> Answer {
             auto webhooks = a.records<Webhook>(0);
             if (!webhooks) return base::fail(webhooks.error());
             return done(s.SaveWebhooks(std::move(*webhooks)));
         }}},
        {"TryAPI", {{Kind::Text, Kind::Text},
                    [](Service& s, const Args& a) { return answer(s.TryAPI(a.text(0), a.text(1))); }}},
    };
    return operations;
}

}  // namespace

// Call dereferences the pointer without a test, so it must not be null.
Operations::Operations(std::shared_ptr<Service> service) : service_(std::move(service)) {}

base::Result<base::OrderedJson> Operations::Call(std::string_view name, const base::OrderedJson& args) const {
    const auto& operations = table();
    const auto found = operations.find(name);
    if (found == operations.end()) return base::fail(base::errorf("unknown operation %q", name));
    const Operation& op = found->second;
    // Must come before the count: nlohmann gives size() 0 for null and the number of members for
    // an object, so null would otherwise pass as the empty argument list of State.
    if (!args.is_array()) return base::fail(base::errorf("the arguments of %s must be a JSON array", name));
    if (args.size() != op.params.size())
        return base::fail(base::errorf("%s takes %d argument(s), not %d", name, static_cast<int64_t>(op.params.size()),
                                       static_cast<int64_t>(args.size())));
    // All kinds are checked before anything runs. SaveProfile with [{}, -1] passes at i = 0 and is
    // refused at i = 1 as "argument 2 of SaveProfile must be a whole number of 0 or more".
    for (size_t i = 0; i < op.params.size(); ++i) {
        if (!isKind(args[i], op.params[i]))
            return base::fail(base::errorf("argument %d of %s must be %s", static_cast<int64_t>(i + 1), name,
                                           describe(op.params[i])));
    }
    return op.run(*service_, Args(name, args));
}

// Text that does not parse never gets to Call, hence the separate name test in the handler. Text
// such as {} does parse and is refused by Call for not being an array.
base::Result<std::string> Operations::CallJSON(std::string_view name, std::string_view args) const {
    base::OrderedJson parsed;
    try {
        parsed = base::OrderedJson::parse(args);
    } catch (const base::OrderedJson::exception& e) {
        // Named first, so that an unknown operation is reported as such.
        if (!table().contains(name)) return base::fail(base::errorf("unknown operation %q", name));
        return base::fail(base::errorf("the arguments of %s are not valid JSON: %s", name, base::jsonErrorText(e)));
    }
    auto result = Call(name, parsed);
    if (!result) return base::fail(result.error());
    return base::encodeJSON(*result);
}

std::vector<std::string> Operations::Names() {
    std::vector<std::string> names;
    for (const auto& [name, op] : table()) names.push_back(name);
    return names;
}

}  // namespace tessaline::app
