#pragma once
// libdbus-1, opened when the Secret Service is first asked for something (see
// shared_library.hpp). Only its types come from <dbus/dbus.h>; every call goes
// through the table.

#include <dbus/dbus.h>

#include <expected>
#include <string>

namespace zelkora::libdbus {

#define ZELKORA_LIBDBUS_FUNCTIONS(X) \
    X(bus_add_match) \
    X(bus_get_private) \
    X(bus_set_unique_name) \
    X(connection_close) \
    X(connection_open_private) \
    X(connection_pop_message) \
    X(connection_read_write) \
    X(connection_send_with_reply_and_block) \
    X(connection_set_exit_on_disconnect) \
    X(connection_unref) \
    X(error_free) \
    X(error_init) \
    X(error_is_set) \
    X(message_get_args) \
    X(message_get_path) \
    X(message_is_signal) \
    X(message_iter_append_basic) \
    X(message_iter_append_fixed_array) \
    X(message_iter_close_container) \
    X(message_iter_get_arg_type) \
    X(message_iter_get_basic) \
    X(message_iter_get_element_type) \
    X(message_iter_get_fixed_array) \
    X(message_iter_init) \
    X(message_iter_init_append) \
    X(message_iter_next) \
    X(message_iter_open_container) \
    X(message_iter_recurse) \
    X(message_new_method_call) \
    X(message_unref)

// The functions of libdbus-1 the program uses, typed after their declarations.
struct Api {
#define ZELKORA_LIBDBUS_MEMBER(name) decltype(&::dbus_##name) name = nullptr;
    ZELKORA_LIBDBUS_FUNCTIONS(ZELKORA_LIBDBUS_MEMBER)
#undef ZELKORA_LIBDBUS_MEMBER
};

// Opens libdbus-1 the first time it is called in the process (thread-safe);
// every later call returns the same table, or the same text saying why the
// library could not be used.
std::expected<const Api*, std::string> load();

}  // namespace zelkora::libdbus
