// The toolkit (GTK 3, WebKitGTK 4.1 and the GLib beneath them) as a table of
// functions filled when the window opens.
//
// Linked the ordinary way, the toolkit's hundred and more libraries are
// loaded, relocated and initialised at every start of the program, also by
// every command-line run, which needs none of them: that alone cost a
// `--cli status` about a hundred milliseconds. So the window's code reaches
// the toolkit through this table, which toolkit.cpp fills by opening
// WebKitGTK (and with it everything it links) at the window's start.
//
// Every toolkit function the window calls, directly or through the toolkit's
// own macros (casts, type checks), is named here; one that is missing here
// shows as an undefined symbol when the program is linked, since the
// toolkit's libraries are not linked in.
#pragma once

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include "engine/errors.h"

#define PG_TOOLKIT_FUNCTIONS(X) \
  X(cairo_surface_destroy) \
  X(cairo_surface_write_to_png) \
  X(g_action_get_type) \
  X(g_action_map_add_action) \
  X(g_action_map_get_type) \
  X(g_application_get_type) \
  X(g_application_quit) \
  X(g_application_run) \
  X(g_bytes_new) \
  X(g_bytes_unref) \
  X(g_dbus_proxy_call_sync) \
  X(g_dbus_proxy_new_for_bus_sync) \
  X(g_error_free) \
  X(g_error_new) \
  X(g_free) \
  X(g_io_error_quark) \
  X(g_main_context_default) \
  X(g_main_context_invoke) \
  X(g_main_context_invoke_full) \
  X(g_main_context_is_owner) \
  X(g_main_context_iteration) \
  X(g_main_context_wakeup) \
  X(g_main_loop_new) \
  X(g_main_loop_quit) \
  X(g_main_loop_run) \
  X(g_main_loop_unref) \
  X(g_memory_input_stream_new_from_bytes) \
  X(g_menu_append) \
  X(g_menu_append_section) \
  X(g_menu_append_submenu) \
  X(g_menu_model_get_type) \
  X(g_menu_new) \
  X(g_object_get_data) \
  X(g_object_new) \
  X(g_object_ref) \
  X(g_object_set) \
  X(g_object_set_data) \
  X(g_object_unref) \
  X(g_signal_connect_data) \
  X(g_signal_handler_disconnect) \
  X(g_simple_action_new) \
  X(g_type_check_instance_cast) \
  X(g_unix_signal_add) \
  X(g_variant_get) \
  X(g_variant_get_uint32) \
  X(g_variant_get_variant) \
  X(g_variant_is_of_type) \
  X(g_variant_new) \
  X(g_variant_ref) \
  X(g_variant_unref) \
  X(gdk_set_allowed_backends) \
  X(gtk_application_new) \
  X(gtk_application_set_accels_for_action) \
  X(gtk_application_set_menubar) \
  X(gtk_application_window_new) \
  X(gtk_clipboard_get) \
  X(gtk_clipboard_set_text) \
  X(gtk_clipboard_store) \
  X(gtk_container_add) \
  X(gtk_container_get_type) \
  X(gtk_file_chooser_add_filter) \
  X(gtk_file_chooser_get_filename) \
  X(gtk_file_chooser_get_type) \
  X(gtk_file_chooser_native_new) \
  X(gtk_file_chooser_set_create_folders) \
  X(gtk_file_chooser_set_current_name) \
  X(gtk_file_chooser_set_do_overwrite_confirmation) \
  X(gtk_file_filter_add_pattern) \
  X(gtk_file_filter_new) \
  X(gtk_file_filter_set_name) \
  X(gtk_init_check) \
  X(gtk_native_dialog_get_type) \
  X(gtk_native_dialog_hide) \
  X(gtk_native_dialog_run) \
  X(gtk_native_dialog_set_modal) \
  X(gtk_native_dialog_show) \
  X(gtk_offscreen_window_new) \
  X(gtk_settings_get_default) \
  X(gtk_widget_event) \
  X(gtk_widget_get_type) \
  X(gtk_widget_grab_focus) \
  X(gtk_widget_has_focus) \
  X(gtk_widget_set_size_request) \
  X(gtk_widget_show_all) \
  X(gtk_window_close) \
  X(gtk_window_deiconify) \
  X(gtk_window_get_type) \
  X(gtk_window_present) \
  X(gtk_window_set_application) \
  X(gtk_window_resize) \
  X(gtk_window_set_default_size) \
  X(gtk_window_set_geometry_hints) \
  X(gtk_window_set_icon_name) \
  X(gtk_window_set_title) \
  X(jsc_context_get_type) \
  X(jsc_value_get_context) \
  X(jsc_value_new_string) \
  X(jsc_value_to_string) \
  X(webkit_navigation_action_get_request) \
  X(webkit_navigation_policy_decision_get_navigation_action) \
  X(webkit_navigation_policy_decision_get_type) \
  X(webkit_policy_decision_ignore) \
  X(webkit_policy_decision_use) \
  X(webkit_script_message_reply_ref) \
  X(webkit_script_message_reply_return_error_message) \
  X(webkit_script_message_reply_return_value) \
  X(webkit_script_message_reply_unref) \
  X(webkit_security_manager_register_uri_scheme_as_local) \
  X(webkit_security_manager_register_uri_scheme_as_secure) \
  X(webkit_settings_set_enable_back_forward_navigation_gestures) \
  X(webkit_settings_set_enable_developer_extras) \
  X(webkit_settings_set_hardware_acceleration_policy) \
  X(webkit_uri_request_get_uri) \
  X(webkit_uri_scheme_request_finish_error) \
  X(webkit_uri_scheme_request_finish_with_response) \
  X(webkit_uri_scheme_request_get_path) \
  X(webkit_uri_scheme_request_get_uri) \
  X(webkit_uri_scheme_response_new) \
  X(webkit_uri_scheme_response_set_content_type) \
  X(webkit_user_content_manager_add_script) \
  X(webkit_user_content_manager_new) \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new) \
  X(webkit_user_script_unref) \
  X(webkit_web_context_get_security_manager) \
  X(webkit_web_context_new_ephemeral) \
  X(webkit_web_context_register_uri_scheme) \
  X(webkit_web_view_evaluate_javascript) \
  X(webkit_web_view_execute_editing_command) \
  X(webkit_web_view_get_settings) \
  X(webkit_web_view_get_snapshot) \
  X(webkit_web_view_get_snapshot_finish) \
  X(webkit_web_view_get_type) \
  X(webkit_web_view_load_uri)

namespace pg::shell {

struct Toolkit {
#define PG_TOOLKIT_SLOT(name) decltype(&::name) name = nullptr;
  PG_TOOLKIT_FUNCTIONS(PG_TOOLKIT_SLOT)
#undef PG_TOOLKIT_SLOT
};

// Opens the toolkit's libraries and binds every function of the table, once;
// later calls give the first answer again. A library that cannot be opened
// or lacks a function is an error that names it.
[[nodiscard]] Status loadToolkit();
// The table; only valid once loadToolkit succeeded.
const Toolkit& toolkit();

}  // namespace pg::shell
