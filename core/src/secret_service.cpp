/*
 * Stores, finds and inspects secrets through the desktop's Secret Service, speaking D-Bus through
 * functions that libdbus::load() supplies. Each public call opens its own private Connection, uses
 * it for one sequence of blocking calls and closes it on return. Requests are built by the append_
 * helpers and replies taken apart by the read_ helpers, which check argument types before reading.
 * Reading or writing a secret first needs a session path from open_session, and a locked object
 * must go through unlock, which may wait on a prompt. Failures travel back as values of
 * std::expected, sorted into Unreachable, NotFound and Other.
 */
#include "secret_service.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "libdbus.hpp"

namespace zelkora::secret_service {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
// D-Bus has no null object path, so the root path stands for "nothing". The same value is compared
// against prompts, the default alias, and new collections and items.
constexpr const char* kNoPrompt = "/";

using Expected = std::expected<void, Failure>;

// libdbus-1's functions. Everything here runs on a Connection, and
// Connection::open loads the library before anything else.
const libdbus::Api& dbus() { return **libdbus::load(); }

// Returning std::unexpected lets functions with different value types share this helper, since it
// converts to a std::expected of whichever value type the caller returns.
std::unexpected<Failure> failure(Failure::Kind kind, std::string text) {
    return std::unexpected(Failure{kind, std::move(text)});
}

// Errors that mean "there is no Secret Service to talk to" rather than "it refused".
bool means_unreachable(std::string_view name) {
    // Compared as whole names, so a new error has to be listed in full. A name that is not here,
    // such as org.freedesktop.DBus.Error.AccessDenied, is reported as Other by call(), and so is
    // an empty name.
    static constexpr std::string_view kNames[] = {
        "org.freedesktop.DBus.Error.NotSupported",   "org.freedesktop.DBus.Error.FileNotFound",
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NoReply",
        "org.freedesktop.DBus.Error.NoServer",       "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.Timeout",        "org.freedesktop.DBus.Error.TimedOut",
        "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.NoNetwork",
        "org.freedesktop.DBus.Error.BadAddress",     "org.freedesktop.DBus.Error.AuthFailed",
        "org.freedesktop.DBus.Error.NoMemory",
    };
    for (auto n : kNames)
        if (name == n) return true;
    // A prefix test covers the whole family of activation errors:
    // org.freedesktop.DBus.Error.Spawn.ServiceNotFound, for example, means the bus tried to start
    // the service and could not.
    return name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

// Owns a DBusError for one scope. The library must be loaded before one is constructed, because
// both constructor and destructor call through dbus(). Copying is disabled because two guards
// would free the same strings.
class DBusErrorGuard {
public:
    DBusErrorGuard() { dbus().error_init(&err_); }
    ~DBusErrorGuard() { dbus().error_free(&err_); }
    DBusErrorGuard(const DBusErrorGuard&) = delete;
    DBusErrorGuard& operator=(const DBusErrorGuard&) = delete;
    DBusError* get() { return &err_; }
    bool is_set() const { return dbus().error_is_set(&err_); }
    // The name and message pointers are null until an error is set, so they become empty strings
    // here. The result is a copy and stays valid after the guard has freed the error.
    std::string name() const { return err_.name ? err_.name : ""; }
    std::string message() const { return err_.message ? err_.message : ""; }

private:
    DBusError err_;
};

// Holds one reference to a message and drops it on destruction. Declaring the move operations
// removes the implicit copies, so a reference cannot be released twice. A null msg is a normal
// state: libdbus returns null when a call fails, and callers test for it.
struct MessageRef {
    DBusMessage* msg = nullptr;
    MessageRef() = default;
    explicit MessageRef(DBusMessage* m) : msg(m) {}
    MessageRef(MessageRef&& o) noexcept : msg(std::exchange(o.msg, nullptr)) {}
    MessageRef& operator=(MessageRef&& o) noexcept {
        // Without this check a self-move would release the message in reset() and then keep
        // nothing.
        if (this != &o) {
            reset();
            msg = std::exchange(o.msg, nullptr);
        }
        return *this;
    }
    ~MessageRef() { reset(); }
    void reset() {
        if (msg) dbus().message_unref(msg);
        msg = nullptr;
    }
};

// Typed readers of reply arguments; each returns false on a signature mismatch.
bool read_path(DBusMessageIter* it, std::string& out) {
    if (dbus().message_iter_get_arg_type(it) != DBUS_TYPE_OBJECT_PATH) return false;
    // For string-like types libdbus hands out a pointer into the message itself, so the text is
    // copied into out before the message can be released.
    const char* s = nullptr;
    dbus().message_iter_get_basic(it, &s);
    out = s ? s : "";
    return true;
}

bool read_path_array(DBusMessageIter* it, std::vector<std::string>& out) {
    // The element type comes from the signature, not from the contents, so an empty array of paths
    // still passes and leaves out unchanged.
    if (dbus().message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
        dbus().message_iter_get_element_type(it) != DBUS_TYPE_OBJECT_PATH)
        return false;
    DBusMessageIter sub;
    dbus().message_iter_recurse(it, &sub);
    while (dbus().message_iter_get_arg_type(&sub) == DBUS_TYPE_OBJECT_PATH) {
        std::string p;
        read_path(&sub, p);
        out.push_back(std::move(p));
        dbus().message_iter_next(&sub);
    }
    return true;
}

// Copies a byte array by length, so zero bytes inside a secret survive. The iterator is not
// advanced; callers step to the next argument themselves.
bool read_bytes(DBusMessageIter* it, std::string& out) {
    if (dbus().message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
        dbus().message_iter_get_element_type(it) != DBUS_TYPE_BYTE)
        return false;
    DBusMessageIter sub;
    dbus().message_iter_recurse(it, &sub);
    const unsigned char* data = nullptr;
    int n = 0;
    // The iterator passed here must be the one recursed into the array, not the array argument
    // itself. n receives the number of bytes in the block.
    dbus().message_iter_get_fixed_array(&sub, &data, &n);
    out.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return true;
}

void append_string(DBusMessageIter* it, std::string_view s) {
    // A string_view need not end in a zero byte, which libdbus requires of a string. The local
    // copy adds it, and may die on return because libdbus copies the value into the message.
    std::string copy(s);
    const char* p = copy.c_str();
    dbus().message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

void append_path(DBusMessageIter* it, const std::string& path) {
    // Basic values are passed by address, so for a path libdbus expects a pointer to the char
    // pointer.
    const char* p = path.c_str();
    dbus().message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &p);
}

void append_bytes(DBusMessageIter* it, std::string_view bytes) {
    DBusMessageIter arr;
    // Containers nest strictly: the parent iterator must not be appended to until the child is
    // closed. The signature given is that of one element, so the argument as a whole has type
    // "ay".
    dbus().message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &arr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    dbus().message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, static_cast<int>(bytes.size()));
    dbus().message_iter_close_container(it, &arr);
}

// Writes the attributes as one argument of type a{ss}. The container call takes the element
// signature "{ss}" without the leading "a", while append_property needs the full "a{ss}" for a
// variant that holds the same data.
void append_attributes(DBusMessageIter* it, const Attributes& attributes) {
    DBusMessageIter dict;
    dbus().message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &dict);
    for (const auto& [k, v] : attributes) {
        DBusMessageIter entry;
        // Dict entries take no signature of their own, since the enclosing array has already fixed
        // it; libdbus requires null here.
        dbus().message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        append_string(&entry, k);
        append_string(&entry, v);
        dbus().message_iter_close_container(&dict, &entry);
    }
    dbus().message_iter_close_container(it, &dict);
}

// One a{sv} property entry whose value is built by `value` inside a variant of `signature`.
void append_property(DBusMessageIter* dict, std::string_view name, const char* signature,
                     const std::function<void(DBusMessageIter*)>& value) {
    // The variant sits inside the entry, so it has to be closed first. The signature must match
    // exactly what the callback appends.
    DBusMessageIter entry, variant;
    dbus().message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    append_string(&entry, name);
    dbus().message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
    value(&variant);
    dbus().message_iter_close_container(&entry, &variant);
    dbus().message_iter_close_container(dict, &entry);
}

// What dbus_bus_register does, but with our timeout instead of libdbus's 25 s
// default, so a bus that accepts connections and then stalls cannot hold us up.
bool say_hello(DBusConnection* conn, const Timeouts& timeouts, DBusErrorGuard& err) {
    // The bus expects Hello as the first message on a new connection and answers with the
    // connection's unique name. If the message cannot be allocated, err stays unset and open()
    // reports "unknown failure".
    MessageRef hello(dbus().message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    if (!hello.msg) return false;
    MessageRef reply(dbus().connection_send_with_reply_and_block(conn, hello.msg,
                                                               static_cast<int>(timeouts.call.count()), err.get()));
    if (!reply.msg) return false;
    const char* name = nullptr;
    if (!dbus().message_get_args(reply.msg, err.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return false;
    // Recording the name tells libdbus that this connection is registered, which its bus helper
    // functions rely on.
    return dbus().bus_set_unique_name(conn, name);
}

// One private bus connection with its timeouts, and the Secret Service calls made on it. It is
// movable so that open() can return it inside a std::expected, but not copyable. Calls block and
// share the connection's incoming queue, which run_prompt also drains.
class Connection {
public:
    static std::expected<Connection, Failure> open(const Timeouts& timeouts) {
        // This has to come before the DBusErrorGuard below, whose constructor already uses the
        // loaded function table.
        if (auto loaded = libdbus::load(); !loaded)
            return failure(Failure::Kind::Unreachable, "Cannot connect to the D-Bus session bus: " + loaded.error());
        DBusErrorGuard err;
        DBusConnection* conn = nullptr;
        // Read the address ourselves instead of letting libdbus cache it for the
        // process: the session a caller means is the one in the environment now.
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // An unset and an empty variable are treated alike: both leave the choice of address to
        // libdbus. That path also performs Hello inside bus_get_private, so say_hello is needed
        // just for the explicit address.
        if (address && *address) {
            conn = dbus().connection_open_private(address, err.get());
            if (conn && !say_hello(conn, timeouts, err)) {
                // A private connection must be closed before its last reference is dropped;
                // libdbus does not do this on unref. The destructor keeps the same order.
                dbus().connection_close(conn);
                dbus().connection_unref(conn);
                conn = nullptr;
            }
        } else {
            conn = dbus().bus_get_private(DBUS_BUS_SESSION, err.get());
        }
        if (!conn) {
            std::string what = err.is_set() ? fmt::format("{} ({})", err.message(), err.name()) : "unknown failure";
            return failure(Failure::Kind::Unreachable, "Cannot connect to the D-Bus session bus: " + what);
        }
        // Connections obtained through libdbus's bus functions end the process when the bus goes
        // away. Turning that off lets a lost bus come back as a Failure instead.
        dbus().connection_set_exit_on_disconnect(conn, FALSE);
        return Connection(conn, timeouts);
    }

    // Clearing the source's pointer keeps its destructor from closing the connection that now
    // belongs to this object.
    Connection(Connection&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), timeouts_(o.timeouts_) {}
    Connection& operator=(Connection&&) = delete;
    ~Connection() {
        if (conn_) {
            dbus().connection_close(conn_);
            dbus().connection_unref(conn_);
        }
    }

    // Calls a Secret Service method; `args` appends the arguments.
    std::expected<MessageRef, Failure> call(const std::string& path, const char* iface, const char* method,
                                            const std::function<void(DBusMessageIter*)>& args) {
        // Sends one request and blocks for the reply, at most timeouts_.call. A null args means a
        // call without arguments, as delete_item uses. Signals that arrive during the wait stay
        // queued on the connection for run_prompt to pop.
        MessageRef msg(dbus().message_new_method_call(kBusName, path.c_str(), iface, method));
        if (!msg.msg) return failure(Failure::Kind::Other, "Out of memory building a D-Bus call");
        if (args) {
            DBusMessageIter it;
            dbus().message_iter_init_append(msg.msg, &it);
            args(&it);
        }
        DBusErrorGuard err;
        MessageRef reply(dbus().connection_send_with_reply_and_block(
            conn_, msg.msg, static_cast<int>(timeouts_.call.count()), err.get()));
        if (!reply.msg) {
            std::string name = err.name();
            std::string text = fmt::format("{}.{}: {} ({})", iface_short(iface), method, err.message(), name);
            // A service that does not answer in time yields NoReply from libdbus, so slowness
            // counts as Unreachable. An error raised by the service itself, such as one saying an
            // object is locked, ends up as Other.
            if (means_unreachable(name))
                return failure(Failure::Kind::Unreachable, "Cannot reach the Secret Service: " + text);
            return failure(Failure::Kind::Other, "Secret Service failure: " + text);
        }
        return reply;
    }

    static std::unexpected<Failure> bad_reply(const char* method) {
        return failure(Failure::Kind::Other,
                           fmt::format("Secret Service failure: unexpected reply to {}", method));
    }

    std::expected<std::string, Failure> open_session() {
        // The "plain" algorithm means secrets cross the bus as raw bytes, so create_item and
        // get_secrets do no encoding of their own. The arguments are the algorithm name and a
        // variant with its input.
        auto reply = call(kServicePath, kServiceIface, "OpenSession", [](DBusMessageIter* it) {
            append_string(it, "plain");
            DBusMessageIter v;
            dbus().message_iter_open_container(it, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &v);
            append_string(&v, "");
            dbus().message_iter_close_container(it, &v);
        });
        if (!reply) return std::unexpected(reply.error());
        DBusMessageIter it;
        std::string session;
        // The reply holds a variant and then the session path. The variant is stepped over unread,
        // as the plain algorithm gives nothing to use from it.
        if (!dbus().message_iter_init(reply->msg, &it) || !dbus().message_iter_next(&it) || !read_path(&it, session))
            return bad_reply("OpenSession");
        return session;
    }

    // Unlocked and locked items that carry (at least) these attributes.
    std::expected<std::pair<std::vector<std::string>, std::vector<std::string>>, Failure> search(
        const Attributes& attributes) {
        auto reply = call(kServicePath, kServiceIface, "SearchItems",
                          [&](DBusMessageIter* it) { append_attributes(it, attributes); });
        if (!reply) return std::unexpected(reply.error());
        std::vector<std::string> unlocked, locked;
        DBusMessageIter it;
        // The service answers with two arrays, unlocked first and locked second. Callers rely on
        // that order through first and second of the pair.
        if (!dbus().message_iter_init(reply->msg, &it) || !read_path_array(&it, unlocked) ||
            !dbus().message_iter_next(&it) || !read_path_array(&it, locked))
            return bad_reply("SearchItems");
        return std::pair{std::move(unlocked), std::move(locked)};
    }

    // Unlocks an item or collection; a prompt that cannot be shown, is dismissed or
    // is not answered in time is a failure.
    Expected unlock(const std::string& object) {
        auto reply = call(kServicePath, kServiceIface, "Unlock", [&](DBusMessageIter* it) {
            DBusMessageIter arr;
            dbus().message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &arr);
            append_path(&arr, object);
            dbus().message_iter_close_container(it, &arr);
        });
        if (!reply) return std::unexpected(reply.error());
        std::vector<std::string> unlocked;
        std::string prompt;
        DBusMessageIter it;
        // Two arguments come back: the objects unlocked without asking, and a prompt path for the
        // rest. An object that was already open is in the first list, so calling this on an
        // unlocked collection succeeds without a prompt.
        if (!dbus().message_iter_init(reply->msg, &it) || !read_path_array(&it, unlocked) ||
            !dbus().message_iter_next(&it) || !read_path(&it, prompt))
            return bad_reply("Unlock");
        for (const auto& p : unlocked)
            if (p == object) return {};
        if (prompt.empty() || prompt == kNoPrompt)
            return failure(Failure::Kind::Other,
                               "Secret Service failure: the keyring is locked and the service refused to unlock it");
        return run_prompt(prompt, "unlock the keyring");
    }

    // Resolves the "default" alias to a collection path, creating the collection when the alias is
    // unset. Creation may need a prompt, in which case the path is not known until the prompt
    // completes and the alias is read again.
    std::expected<std::string, Failure> default_collection() {
        auto alias = read_alias();
        if (!alias) return alias;
        if (*alias != kNoPrompt) return alias;
        // A fresh keyring may have no default collection yet: create it.
        auto reply = call(kServicePath, kServiceIface, "CreateCollection", [](DBusMessageIter* it) {
            DBusMessageIter dict;
            dbus().message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
            append_property(&dict, "org.freedesktop.Secret.Collection.Label", DBUS_TYPE_STRING_AS_STRING,
                            [](DBusMessageIter* v) { append_string(v, "Default keyring"); });
            dbus().message_iter_close_container(it, &dict);
            append_string(it, "default");
        });
        if (!reply) return std::unexpected(reply.error());
        std::string collection, prompt;
        DBusMessageIter it;
        if (!dbus().message_iter_init(reply->msg, &it) || !read_path(&it, collection) || !dbus().message_iter_next(&it) ||
            !read_path(&it, prompt))
            return bad_reply("CreateCollection");
        // A real path means the collection was made at once and there is no prompt to run.
        if (collection != kNoPrompt) return collection;
        if (auto done = run_prompt(prompt, "create the default keyring"); !done) return std::unexpected(done.error());
        // run_prompt reports just success or failure and drops the signal's result, so the new
        // path is fetched through the alias. If it is still "/", creation did not lead to a
        // default collection.
        alias = read_alias();
        if (alias && *alias == kNoPrompt)
            return failure(Failure::Kind::Other, "Secret Service failure: there is no default keyring");
        return alias;
    }

    std::expected<std::string, Failure> create_item(const std::string& collection, const std::string& session,
                                                       const Attributes& attributes, std::string_view label,
                                                       std::string_view secret) {
        // CreateItem takes three arguments in fixed order: properties as a{sv}, the secret as a
        // struct, and the replace flag. The collection must already be unlocked, which store()
        // sees to.
        auto reply = call(collection, kCollectionIface, "CreateItem", [&](DBusMessageIter* it) {
            DBusMessageIter dict;
            dbus().message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
            append_property(&dict, "org.freedesktop.Secret.Item.Label", DBUS_TYPE_STRING_AS_STRING,
                            [&](DBusMessageIter* v) { append_string(v, label); });
            append_property(&dict, "org.freedesktop.Secret.Item.Attributes", "a{ss}",
                            [&](DBusMessageIter* v) { append_attributes(v, attributes); });
            dbus().message_iter_close_container(it, &dict);

            DBusMessageIter st;
            // The struct's signature is (oayays): session path, algorithm parameters, value,
            // content type. The session must come from open_session on this same connection. Like
            // dict entries, structs are opened with a null signature.
            dbus().message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
            append_path(&st, session);
            append_bytes(&st, "");
            append_bytes(&st, secret);
            append_string(&st, "text/plain");
            dbus().message_iter_close_container(it, &st);

            dbus_bool_t replace = TRUE;
            dbus().message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &replace);
        });
        if (!reply) return std::unexpected(reply.error());
        std::string item, prompt;
        DBusMessageIter it;
        if (!dbus().message_iter_init(reply->msg, &it) || !read_path(&it, item) || !dbus().message_iter_next(&it) ||
            !read_path(&it, prompt))
            return bad_reply("CreateItem");
        if (item == kNoPrompt) {
            if (auto done = run_prompt(prompt, "store the secret"); !done) return std::unexpected(done.error());
        }
        return item;
    }

    // The secrets of these items, by item path; an item the service does not
    // answer for (gone, or locked again) is simply absent from the result.
    std::expected<std::map<std::string, std::string>, Failure> get_secrets(const std::vector<std::string>& items,
                                                                           const std::string& session) {
        auto reply = call(kServicePath, kServiceIface, "GetSecrets", [&](DBusMessageIter* it) {
            DBusMessageIter arr;
            dbus().message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &arr);
            for (const auto& item : items) append_path(&arr, item);
            dbus().message_iter_close_container(it, &arr);
            append_path(it, session);
        });
        if (!reply) return std::unexpected(reply.error());
        DBusMessageIter it, dict;
        // The reply is one dictionary from item path to secret struct. An empty dictionary passes
        // this test and gives an empty map, leaving it to the caller to notice the missing items.
        if (!dbus().message_iter_init(reply->msg, &it) || dbus().message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
            dbus().message_iter_get_element_type(&it) != DBUS_TYPE_DICT_ENTRY)
            return bad_reply("GetSecrets");
        std::map<std::string, std::string> secrets;
        dbus().message_iter_recurse(&it, &dict);
        while (dbus().message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry, st;
            dbus().message_iter_recurse(&dict, &entry);
            std::string item, ignored, value;
            if (!read_path(&entry, item) || !dbus().message_iter_next(&entry) ||
                dbus().message_iter_get_arg_type(&entry) != DBUS_TYPE_STRUCT)
                return bad_reply("GetSecrets");
            dbus().message_iter_recurse(&entry, &st);
            // Fields are read in struct order: session path, parameters, value. The first two go
            // into the same throwaway string, and the content type that follows is left unread.
            // One malformed entry fails the whole reply.
            if (!read_path(&st, ignored) || !dbus().message_iter_next(&st) || !read_bytes(&st, ignored) ||
                !dbus().message_iter_next(&st) || !read_bytes(&st, value))
                return bad_reply("GetSecrets");
            secrets.insert_or_assign(std::move(item), std::move(value));
            dbus().message_iter_next(&dict);
        }
        return secrets;
    }

    // The first item carrying these attributes, unlocked if it was locked.
    std::expected<std::string, Failure> find_item(const Attributes& attributes) {
        auto found = search(attributes);
        if (!found) return std::unexpected(found.error());
        auto& [unlocked, locked] = *found;
        // Unlocked matches win even if locked ones exist, so no prompt appears unless it is
        // unavoidable. With several matches the first in the service's order is taken.
        if (!unlocked.empty()) return unlocked.front();
        if (locked.empty()) return failure(Failure::Kind::NotFound, "No matching entry found in secure storage");
        if (auto done = unlock(locked.front()); !done) return std::unexpected(done.error());
        return locked.front();
    }

    // Best effort: an item that needs a prompt to be deleted stays.
    void delete_item(const std::string& item) { (void)call(item, kItemIface, "Delete", nullptr); }

private:
    Connection(DBusConnection* conn, const Timeouts& timeouts) : conn_(conn), timeouts_(timeouts) {}

    // Shortens an interface for error texts: org.freedesktop.Secret.Service becomes "Service", so
    // a failed unlock reads "Service.Unlock: ...". A name without a dot is returned whole.
    static std::string_view iface_short(const char* iface) {
        std::string_view s(iface);
        auto dot = s.rfind('.');
        return dot == std::string_view::npos ? s : s.substr(dot + 1);
    }

    // Returns "/" when no default collection is set. That is a successful result here, and
    // default_collection decides what it means.
    std::expected<std::string, Failure> read_alias() {
        auto reply = call(kServicePath, kServiceIface, "ReadAlias",
                          [](DBusMessageIter* it) { append_string(it, "default"); });
        if (!reply) return std::unexpected(reply.error());
        std::string path;
        DBusMessageIter it;
        if (!dbus().message_iter_init(reply->msg, &it) || !read_path(&it, path)) return bad_reply("ReadAlias");
        return path;
    }

    // Shows a prompt and waits (bounded) for its Completed signal.
    Expected run_prompt(const std::string& prompt, std::string_view purpose) {
        // The match must be in place before Prompt is called, or a quick answer could be sent
        // before the bus knows to deliver it. Passing an error makes bus_add_match wait for the
        // bus's answer, so a refused rule is noticed here.
        std::string rule = fmt::format("type='signal',interface='{}',member='Completed',path='{}'", kPromptIface, prompt);
        DBusErrorGuard err;
        dbus().bus_add_match(conn_, rule.c_str(), err.get());
        if (err.is_set())
            return failure(Failure::Kind::Other,
                               fmt::format("Secret Service failure: cannot watch the prompt: {}", err.message()));
        auto shown = call(prompt, kPromptIface, "Prompt", [](DBusMessageIter* it) { append_string(it, ""); });
        if (!shown) return std::unexpected(shown.error());

        // The time allowed for the user starts once Prompt has returned. A steady clock keeps
        // changes of the system time from stretching or cutting the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeouts_.prompt;
        for (;;) {
            // The queue is emptied before any waiting, because Completed may already have arrived
            // while call() was blocking for the Prompt reply. Unrelated messages are popped and
            // released.
            while (DBusMessage* raw = dbus().connection_pop_message(conn_)) {
                MessageRef m(raw);
                if (!dbus().message_is_signal(m.msg, kPromptIface, "Completed")) continue;
                const char* path = dbus().message_get_path(m.msg);
                if (!path || prompt != path) continue;
                DBusMessageIter it;
                // Starting from TRUE makes a Completed signal without a leading boolean count as
                // dismissed, so a malformed signal cannot pass for consent.
                dbus_bool_t dismissed = TRUE;
                if (dbus().message_iter_init(m.msg, &it) && dbus().message_iter_get_arg_type(&it) == DBUS_TYPE_BOOLEAN)
                    dbus().message_iter_get_basic(&it, &dismissed);
                if (dismissed)
                    return failure(Failure::Kind::Other,
                                       fmt::format("Secret Service failure: the prompt to {} was dismissed or could "
                                                   "not be shown (is a desktop session available?)",
                                                   purpose));
                return {};
            }
            // The remaining time is recomputed on each round, so unrelated traffic cannot extend
            // the limit. With a 60 s limit and 45 s gone, the next wait is at most 15000 ms.
            // Fractions of a millisecond are cut off, so the last sliver counts as expired.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                (void)call(prompt, kPromptIface, "Dismiss", nullptr);
                return failure(Failure::Kind::Other,
                                   fmt::format("Secret Service failure: the prompt to {} was not answered in time",
                                               purpose));
            }
            // Waits for traffic without dispatching it, leaving messages in the queue for the loop
            // above. A false result means the connection is closed, not that the time ran out; a
            // timeout is caught by the check on left.
            if (!dbus().connection_read_write(conn_, static_cast<int>(left.count())))
                return failure(Failure::Kind::Unreachable,
                                   "Cannot reach the Secret Service: the bus connection closed");
        }
    }

    DBusConnection* conn_;
    Timeouts timeouts_;
};

}  // namespace

// The order matters: the session is needed for the secret struct, and the collection must exist
// and be unlocked before an item can be created in it. Once the item is written, a failure of the
// search that follows is ignored and the store still counts as successful.
std::expected<void, Failure> store(const Attributes& attributes, std::string_view label, std::string_view secret,
                                      const Timeouts& timeouts) {
    auto conn = Connection::open(timeouts);
    if (!conn) return std::unexpected(conn.error());
    auto session = conn->open_session();
    if (!session) return std::unexpected(session.error());
    auto collection = conn->default_collection();
    if (!collection) return std::unexpected(collection.error());
    if (auto unlocked = conn->unlock(*collection); !unlocked) return unlocked;
    auto item = conn->create_item(*collection, *session, attributes, label, secret);
    if (!item) return std::unexpected(item.error());
    // Items with extra attributes (e.g. one written by secret-tool) match the same
    // search but are not replaced by CreateItem: remove them so a lookup cannot
    // return a stale secret.
    if (auto found = conn->search(attributes)) {
        for (const auto& p : found->first)
            if (p != *item) conn->delete_item(p);
    }
    return {};
}

std::expected<std::string, Failure> lookup(const Attributes& attributes, const Timeouts& timeouts) {
    // A lookup of one is a batch of one. Success yields one value per query, so front() exists,
    // and the query index in the failure is dropped because it can only be 0.
    auto secrets = lookup_all(std::span(&attributes, 1), timeouts);
    if (!secrets) return std::unexpected(std::move(secrets.error().failure));
    return std::move(secrets->front());
}

// Resolves each query to an item first, then fetches the secrets in a single GetSecrets call. It
// is all or nothing: if the second of three queries matches nothing, the result is a LookupFailure
// with index 1 and NotFound, and no secrets are requested.
std::expected<std::vector<std::string>, LookupFailure> lookup_all(std::span<const Attributes> queries,
                                                                  const Timeouts& timeouts,
                                                                  const std::function<void()>& reached) {
    auto failed = [](std::size_t query, Failure why) {
        return std::unexpected(LookupFailure{query, std::move(why)});
    };
    // With nothing to look up, no connection is made and reached is not called.
    if (queries.empty()) return std::vector<std::string>{};
    auto conn = Connection::open(timeouts);
    if (!conn) return failed(0, conn.error());
    // Runs once the bus connection stands, before any Secret Service call, so it says nothing yet
    // about the service itself. Failures that belong to no single query, here and at GetSecrets,
    // are reported under index 0.
    if (reached) reached();
    auto session = conn->open_session();
    if (!session) return failed(0, session.error());

    // Kept parallel to queries: items[q] is the path found for queries[q]. The failure index below
    // depends on this.
    std::vector<std::string> items;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        auto item = conn->find_item(queries[q]);
        if (!item) return failed(q, item.error());
        items.push_back(std::move(*item));
    }
    auto secrets = conn->get_secrets(items, *session);
    if (!secrets) return failed(0, secrets.error());

    std::vector<std::string> values;
    // The map is ordered by item path, so walking items instead restores the order of the queries.
    // A path that is absent means the service left that item out of its answer.
    for (std::size_t q = 0; q < items.size(); ++q) {
        auto found = secrets->find(items[q]);
        if (found == secrets->end())
            return failed(q, Failure{Failure::Kind::Other,
                                     "Secret Service failure: the service returned no secret for " + items[q]});
        values.push_back(std::move(found->second));
    }
    return values;
}

// Reports the state of each query in order, using searches alone. It opens no session and unlocks
// nothing, so it does not raise a prompt. One failed search discards the states gathered so far.
std::expected<std::vector<ItemState>, Failure> inspect(std::span<const Attributes> queries,
                                                        const Timeouts& timeouts) {
    auto conn = Connection::open(timeouts);
    if (!conn) return std::unexpected(conn.error());
    std::vector<ItemState> states;
    for (const auto& query : queries) {
        auto found = conn->search(query);
        if (!found) return std::unexpected(found.error());
        // One unlocked match is enough: a query with one unlocked and two locked items is
        // Unlocked. Locked therefore means that every match is locked, and Missing that both lists
        // are empty.
        states.push_back(!found->first.empty()    ? ItemState::Unlocked
                         : !found->second.empty() ? ItemState::Locked
                                                  : ItemState::Missing);
    }
    return states;
}

}  // namespace zelkora::secret_service
