// Sends the window's calls of toolkit functions through the table of
// toolkit.h. Included last, after every header: from here on each name
// below stands for its slot in the table, also inside the toolkit's own
// macros that the code below expands (casts, type checks, signal helpers).
#pragma once

#include "shell/toolkit.h"

#undef cairo_surface_destroy
// The outer parentheses matter: without them a call's argument list would bind before the star,
// and the star would apply to the result. A macro's own name is not expanded again inside its
// expansion, so the last word still names the table's member. No parameter list is given, so a
// bare name passed as a callback is redirected too. The #undef before each definition clears a
// macro of that name which a header may have left.
#define cairo_surface_destroy (*::pg::shell::toolkit().cairo_surface_destroy)
#undef cairo_surface_write_to_png
// Returns a cairo status, where success is 0, so a plain truth test reads the wrong way round.
#define cairo_surface_write_to_png (*::pg::shell::toolkit().cairo_surface_write_to_png)
#undef webkit_web_view_get_snapshot
// Returns at once. The picture exists only when the callback runs and hands its result to the
// finish call.
#define webkit_web_view_get_snapshot (*::pg::shell::toolkit().webkit_web_view_get_snapshot)
#undef webkit_web_view_get_snapshot_finish
// Gives a surface the caller must release with cairo_surface_destroy, or NULL with the error set.
#define webkit_web_view_get_snapshot_finish (*::pg::shell::toolkit().webkit_web_view_get_snapshot_finish)
#undef g_action_get_type
// Reached through G_ACTION(). The other _get_type entries serve such cast and type macros in the
// same way, and would be missed by a search for direct calls.
#define g_action_get_type (*::pg::shell::toolkit().g_action_get_type)
#undef g_action_map_add_action
// The map takes a reference of its own, so the caller still has to drop the one it got from
// creating the action.
#define g_action_map_add_action (*::pg::shell::toolkit().g_action_map_add_action)
#undef g_action_map_get_type
#define g_action_map_get_type (*::pg::shell::toolkit().g_action_map_get_type)
#undef g_application_get_type
#define g_application_get_type (*::pg::shell::toolkit().g_application_get_type)
#undef g_application_quit
// Ends the run whatever holds are still on the application; g_application_run then returns to its
// caller.
#define g_application_quit (*::pg::shell::toolkit().g_application_quit)
#undef g_application_run
#define g_application_run (*::pg::shell::toolkit().g_application_run)
#undef g_bytes_new
// Copies the data, so the caller's buffer may go as soon as this returns.
#define g_bytes_new (*::pg::shell::toolkit().g_bytes_new)
#undef g_bytes_unref
#define g_bytes_unref (*::pg::shell::toolkit().g_bytes_unref)
#undef g_dbus_proxy_call_sync
// Blocks the calling thread until the reply or the timeout. The reply belongs to the caller; NULL
// means the error was set.
#define g_dbus_proxy_call_sync (*::pg::shell::toolkit().g_dbus_proxy_call_sync)
#undef g_dbus_proxy_new_for_bus_sync
// Also blocks. A proxy can be made although nobody owns the bus name, so an absent service may
// show only at the first call.
#define g_dbus_proxy_new_for_bus_sync (*::pg::shell::toolkit().g_dbus_proxy_new_for_bus_sync)
#undef g_error_free
// Expects a real error: unlike g_free, it does not accept NULL.
#define g_error_free (*::pg::shell::toolkit().g_error_free)
#undef g_error_new
// The message is a printf format, so text from elsewhere belongs behind "%s".
#define g_error_new (*::pg::shell::toolkit().g_error_new)
#undef g_free
#define g_free (*::pg::shell::toolkit().g_free)
#undef g_io_error_quark
// G_IO_ERROR expands to a call of this function, which is how the name comes to be used.
#define g_io_error_quark (*::pg::shell::toolkit().g_io_error_quark)
#undef g_main_context_default
#define g_main_context_default (*::pg::shell::toolkit().g_main_context_default)
#undef g_main_context_invoke
// Runs the function directly, before returning, when the calling thread owns the context;
// otherwise it is queued there. A caller holding a lock that the function also takes would
// therefore deadlock in the first case. The function is called again until it returns FALSE.
#define g_main_context_invoke (*::pg::shell::toolkit().g_main_context_invoke)
#undef g_main_context_invoke_full
// Adds a priority and a destroy notify; the notify is the place to free the data, since it runs
// once the function is finished with.
#define g_main_context_invoke_full (*::pg::shell::toolkit().g_main_context_invoke_full)
#undef g_main_context_is_owner
#define g_main_context_is_owner (*::pg::shell::toolkit().g_main_context_is_owner)
#undef g_main_context_iteration
// With may_block FALSE it returns at once when nothing is ready; with TRUE it sleeps until a
// source is ready or the context is woken.
#define g_main_context_iteration (*::pg::shell::toolkit().g_main_context_iteration)
#undef g_main_context_wakeup
// May be called from another thread to bring a blocked iteration back, for instance after changing
// the condition it waits on.
#define g_main_context_wakeup (*::pg::shell::toolkit().g_main_context_wakeup)
#undef g_main_loop_new
// A NULL context means the default one. The loop is released with g_main_loop_unref.
#define g_main_loop_new (*::pg::shell::toolkit().g_main_loop_new)
#undef g_main_loop_quit
#define g_main_loop_quit (*::pg::shell::toolkit().g_main_loop_quit)
#undef g_main_loop_run
#define g_main_loop_run (*::pg::shell::toolkit().g_main_loop_run)
#undef g_main_loop_unref
#define g_main_loop_unref (*::pg::shell::toolkit().g_main_loop_unref)
#undef g_memory_input_stream_new_from_bytes
// The stream keeps its own reference to the bytes, so the caller may unref its own straight after.
#define g_memory_input_stream_new_from_bytes (*::pg::shell::toolkit().g_memory_input_stream_new_from_bytes)
#undef g_menu_append
#define g_menu_append (*::pg::shell::toolkit().g_menu_append)
#undef g_menu_append_section
// The parent menu holds a reference to the section, as it does to a submenu; the caller's own must
// still be dropped.
#define g_menu_append_section (*::pg::shell::toolkit().g_menu_append_section)
#undef g_menu_append_submenu
#define g_menu_append_submenu (*::pg::shell::toolkit().g_menu_append_submenu)
#undef g_menu_model_get_type
#define g_menu_model_get_type (*::pg::shell::toolkit().g_menu_model_get_type)
#undef g_menu_new
#define g_menu_new (*::pg::shell::toolkit().g_menu_new)
#undef g_object_get_data
// Gives NULL for a key that was not set, which cannot be told from a stored NULL.
#define g_object_get_data (*::pg::shell::toolkit().g_object_get_data)
#undef g_object_new
// The property list must end with NULL, or the call reads past its arguments.
#define g_object_new (*::pg::shell::toolkit().g_object_new)
#undef g_object_ref
// GLib's headers can define this as a macro that gives the result the argument's type. With that
// macro gone the slot's own return type counts, and C++ needs a cast from gpointer.
#define g_object_ref (*::pg::shell::toolkit().g_object_ref)
#undef g_object_set
// The values are variadic, so each must already have the C type of its property: an int where a
// 64-bit value is read is not widened. NULL ends the list.
#define g_object_set (*::pg::shell::toolkit().g_object_set)
#undef g_object_set_data
// Registers no destroy function: whoever stored the pointer stays responsible for what it points
// to.
#define g_object_set_data (*::pg::shell::toolkit().g_object_set_data)
#undef g_object_unref
#define g_object_unref (*::pg::shell::toolkit().g_object_unref)
#undef g_signal_connect_data
// g_signal_connect and its swapped and after forms are macros over this function, so they pass
// through the table by way of this one entry.
#define g_signal_connect_data (*::pg::shell::toolkit().g_signal_connect_data)
#undef g_signal_handler_disconnect
// Needs the same instance and the handler id the connection returned; an id already disconnected
// draws a warning.
#define g_signal_handler_disconnect (*::pg::shell::toolkit().g_signal_handler_disconnect)
#undef g_simple_action_new
#define g_simple_action_new (*::pg::shell::toolkit().g_simple_action_new)
#undef g_type_check_instance_cast
// A failed check only warns and hands the same pointer back, so a wrong cast is not stopped here.
#define g_type_check_instance_cast (*::pg::shell::toolkit().g_type_check_instance_cast)
#undef g_unix_signal_add
// The handler runs from the main loop, not inside the signal itself, so it may allocate and lock.
// Returning FALSE removes it.
#define g_unix_signal_add (*::pg::shell::toolkit().g_unix_signal_add)
#undef g_variant_get
// The format must match the value's type. "s" yields a copy to free, while "&s" borrows from the
// variant and lasts no longer than it.
#define g_variant_get (*::pg::shell::toolkit().g_variant_get)
#undef g_variant_get_uint32
// Valid only for a value of type "u"; g_variant_is_of_type can settle that first.
#define g_variant_get_uint32 (*::pg::shell::toolkit().g_variant_get_uint32)
#undef g_variant_get_variant
// Returns a new reference to the inner value, so it needs its own g_variant_unref.
#define g_variant_get_variant (*::pg::shell::toolkit().g_variant_get_variant)
#undef g_variant_is_of_type
#define g_variant_is_of_type (*::pg::shell::toolkit().g_variant_is_of_type)
#undef g_variant_new
// The result is floating: a call that takes it as parameters consumes it, and unreferencing it
// afterwards would be one release too many.
#define g_variant_new (*::pg::shell::toolkit().g_variant_new)
#undef g_variant_ref
#define g_variant_ref (*::pg::shell::toolkit().g_variant_ref)
#undef g_variant_unref
#define g_variant_unref (*::pg::shell::toolkit().g_variant_unref)
#undef gdk_set_allowed_backends
// Takes effect only before the display is opened, so it has to come ahead of gtk_init_check.
#define gdk_set_allowed_backends (*::pg::shell::toolkit().gdk_set_allowed_backends)
#undef gtk_application_new
#define gtk_application_new (*::pg::shell::toolkit().gtk_application_new)
#undef gtk_application_set_accels_for_action
// The accelerators are a NULL-terminated array and replace those set earlier; an empty array
// clears them.
#define gtk_application_set_accels_for_action (*::pg::shell::toolkit().gtk_application_set_accels_for_action)
#undef gtk_application_set_menubar
#define gtk_application_set_menubar (*::pg::shell::toolkit().gtk_application_set_menubar)
#undef gtk_application_window_new
#define gtk_application_window_new (*::pg::shell::toolkit().gtk_application_window_new)
#undef gtk_clipboard_get
// The clipboard belongs to GTK and must not be unreferenced.
#define gtk_clipboard_get (*::pg::shell::toolkit().gtk_clipboard_get)
#undef gtk_clipboard_set_text
// A length of -1 means up to the NUL. GTK takes a copy of the text.
#define gtk_clipboard_set_text (*::pg::shell::toolkit().gtk_clipboard_set_text)
#undef gtk_clipboard_store
// Hands the content to a clipboard manager, if there is one, so that it can outlive the program.
#define gtk_clipboard_store (*::pg::shell::toolkit().gtk_clipboard_store)
#undef gtk_container_add
// The container takes over a new widget's floating reference, so the caller has none to release.
#define gtk_container_add (*::pg::shell::toolkit().gtk_container_add)
#undef gtk_container_get_type
#define gtk_container_get_type (*::pg::shell::toolkit().gtk_container_get_type)
#undef gtk_file_chooser_add_filter
#define gtk_file_chooser_add_filter (*::pg::shell::toolkit().gtk_file_chooser_add_filter)
#undef gtk_file_chooser_get_filename
// The name is newly allocated and goes to g_free; it is NULL when nothing is chosen.
#define gtk_file_chooser_get_filename (*::pg::shell::toolkit().gtk_file_chooser_get_filename)
#undef gtk_file_chooser_get_type
#define gtk_file_chooser_get_type (*::pg::shell::toolkit().gtk_file_chooser_get_type)
#undef gtk_file_chooser_native_new
// Unlike a widget, the native dialog comes with a full reference, which the caller must drop with
// g_object_unref.
#define gtk_file_chooser_native_new (*::pg::shell::toolkit().gtk_file_chooser_native_new)
#undef gtk_file_chooser_set_create_folders
#define gtk_file_chooser_set_create_folders (*::pg::shell::toolkit().gtk_file_chooser_set_create_folders)
#undef gtk_file_chooser_set_current_name
#define gtk_file_chooser_set_current_name (*::pg::shell::toolkit().gtk_file_chooser_set_current_name)
#undef gtk_file_chooser_set_do_overwrite_confirmation
// GTK 3 leaves this off by default; without it an existing file is chosen with no question asked.
#define gtk_file_chooser_set_do_overwrite_confirmation (*::pg::shell::toolkit().gtk_file_chooser_set_do_overwrite_confirmation)
#undef gtk_file_filter_add_pattern
#define gtk_file_filter_add_pattern (*::pg::shell::toolkit().gtk_file_filter_add_pattern)
#undef gtk_file_filter_new
// A new filter is floating, and adding it to a chooser hands it over.
#define gtk_file_filter_new (*::pg::shell::toolkit().gtk_file_filter_new)
#undef gtk_file_filter_set_name
#define gtk_file_filter_set_name (*::pg::shell::toolkit().gtk_file_filter_set_name)
#undef gtk_init_check
// Returns FALSE when no display can be opened, where gtk_init would end the program.
#define gtk_init_check (*::pg::shell::toolkit().gtk_init_check)
#undef gtk_native_dialog_get_type
#define gtk_native_dialog_get_type (*::pg::shell::toolkit().gtk_native_dialog_get_type)
#undef gtk_native_dialog_hide
// Cuts the interaction short: no response signal follows until the dialog is shown again.
#define gtk_native_dialog_hide (*::pg::shell::toolkit().gtk_native_dialog_hide)
#undef gtk_native_dialog_run
// Runs a nested main loop until the answer comes, so other callbacks can run, and change state,
// before it returns.
#define gtk_native_dialog_run (*::pg::shell::toolkit().gtk_native_dialog_run)
#undef gtk_native_dialog_set_modal
#define gtk_native_dialog_set_modal (*::pg::shell::toolkit().gtk_native_dialog_set_modal)
#undef gtk_native_dialog_show
// Returns at once; the answer arrives later through the response signal, so the dialog must be
// kept alive until then.
#define gtk_native_dialog_show (*::pg::shell::toolkit().gtk_native_dialog_show)
#undef gtk_offscreen_window_new
#define gtk_offscreen_window_new (*::pg::shell::toolkit().gtk_offscreen_window_new)
#undef gtk_settings_get_default
#define gtk_settings_get_default (*::pg::shell::toolkit().gtk_settings_get_default)
#undef gtk_widget_event
// Delivers an event straight to the widget; the result tells whether a handler dealt with it.
#define gtk_widget_event (*::pg::shell::toolkit().gtk_widget_event)
#undef gtk_widget_get_type
#define gtk_widget_get_type (*::pg::shell::toolkit().gtk_widget_get_type)
#undef gtk_widget_grab_focus
#define gtk_widget_grab_focus (*::pg::shell::toolkit().gtk_widget_grab_focus)
#undef gtk_widget_has_focus
// True only if the toplevel window has the focus as well, which a grab alone does not bring about.
#define gtk_widget_has_focus (*::pg::shell::toolkit().gtk_widget_has_focus)
#undef gtk_widget_set_size_request
// Sets a minimum, not a fixed size.
#define gtk_widget_set_size_request (*::pg::shell::toolkit().gtk_widget_set_size_request)
#undef gtk_widget_show_all
#define gtk_widget_show_all (*::pg::shell::toolkit().gtk_widget_show_all)
#undef gtk_window_close
// Acts like the close button: a delete-event handler can still refuse, and the window need not be
// gone on return.
#define gtk_window_close (*::pg::shell::toolkit().gtk_window_close)
#undef gtk_window_deiconify
#define gtk_window_deiconify (*::pg::shell::toolkit().gtk_window_deiconify)
#undef gtk_window_get_type
#define gtk_window_get_type (*::pg::shell::toolkit().gtk_window_get_type)
#undef gtk_window_present
#define gtk_window_present (*::pg::shell::toolkit().gtk_window_present)
#undef gtk_window_set_application
#define gtk_window_set_application (*::pg::shell::toolkit().gtk_window_set_application)
#undef gtk_window_resize
#define gtk_window_resize (*::pg::shell::toolkit().gtk_window_resize)
#undef gtk_window_set_default_size
// Counts only for the first showing; a window already shown is changed with gtk_window_resize.
#define gtk_window_set_default_size (*::pg::shell::toolkit().gtk_window_set_default_size)
#undef gtk_window_set_geometry_hints
// Only the fields named in the mask are read from the geometry structure.
#define gtk_window_set_geometry_hints (*::pg::shell::toolkit().gtk_window_set_geometry_hints)
#undef gtk_window_set_icon_name
#define gtk_window_set_icon_name (*::pg::shell::toolkit().gtk_window_set_icon_name)
#undef gtk_window_set_title
#define gtk_window_set_title (*::pg::shell::toolkit().gtk_window_set_title)
#undef jsc_context_get_type
#define jsc_context_get_type (*::pg::shell::toolkit().jsc_context_get_type)
#undef jsc_value_get_context
// The context is borrowed from the value and must not be unreferenced.
#define jsc_value_get_context (*::pg::shell::toolkit().jsc_value_get_context)
#undef jsc_value_new_string
#define jsc_value_new_string (*::pg::shell::toolkit().jsc_value_new_string)
#undef jsc_value_to_string
// The text is newly allocated and must be given to g_free.
#define jsc_value_to_string (*::pg::shell::toolkit().jsc_value_to_string)
#undef webkit_navigation_action_get_request
#define webkit_navigation_action_get_request (*::pg::shell::toolkit().webkit_navigation_action_get_request)
#undef webkit_navigation_policy_decision_get_navigation_action
#define webkit_navigation_policy_decision_get_navigation_action (*::pg::shell::toolkit().webkit_navigation_policy_decision_get_navigation_action)
#undef webkit_navigation_policy_decision_get_type
#define webkit_navigation_policy_decision_get_type (*::pg::shell::toolkit().webkit_navigation_policy_decision_get_type)
#undef webkit_policy_decision_ignore
// A policy decision is answered by either this or webkit_policy_decision_use, not both.
#define webkit_policy_decision_ignore (*::pg::shell::toolkit().webkit_policy_decision_ignore)
#undef webkit_policy_decision_use
#define webkit_policy_decision_use (*::pg::shell::toolkit().webkit_policy_decision_use)
#undef webkit_script_message_reply_ref
// Needed when the answer is given after the message handler has returned; each such reference is
// paired with an unref.
#define webkit_script_message_reply_ref (*::pg::shell::toolkit().webkit_script_message_reply_ref)
#undef webkit_script_message_reply_return_error_message
// Settles the page's promise as rejected, where returning a value resolves it.
#define webkit_script_message_reply_return_error_message (*::pg::shell::toolkit().webkit_script_message_reply_return_error_message)
#undef webkit_script_message_reply_return_value
#define webkit_script_message_reply_return_value (*::pg::shell::toolkit().webkit_script_message_reply_return_value)
#undef webkit_script_message_reply_unref
#define webkit_script_message_reply_unref (*::pg::shell::toolkit().webkit_script_message_reply_unref)
#undef webkit_security_manager_register_uri_scheme_as_local
#define webkit_security_manager_register_uri_scheme_as_local (*::pg::shell::toolkit().webkit_security_manager_register_uri_scheme_as_local)
#undef webkit_security_manager_register_uri_scheme_as_secure
#define webkit_security_manager_register_uri_scheme_as_secure (*::pg::shell::toolkit().webkit_security_manager_register_uri_scheme_as_secure)
#undef webkit_settings_set_enable_back_forward_navigation_gestures
#define webkit_settings_set_enable_back_forward_navigation_gestures (*::pg::shell::toolkit().webkit_settings_set_enable_back_forward_navigation_gestures)
#undef webkit_settings_set_enable_developer_extras
#define webkit_settings_set_enable_developer_extras (*::pg::shell::toolkit().webkit_settings_set_enable_developer_extras)
#undef webkit_settings_set_hardware_acceleration_policy
#define webkit_settings_set_hardware_acceleration_policy (*::pg::shell::toolkit().webkit_settings_set_hardware_acceleration_policy)
#undef webkit_uri_request_get_uri
#define webkit_uri_request_get_uri (*::pg::shell::toolkit().webkit_uri_request_get_uri)
#undef webkit_uri_scheme_request_finish_error
// The caller keeps the error and still has to free it.
#define webkit_uri_scheme_request_finish_error (*::pg::shell::toolkit().webkit_uri_scheme_request_finish_error)
#undef webkit_uri_scheme_request_finish_with_response
#define webkit_uri_scheme_request_finish_with_response (*::pg::shell::toolkit().webkit_uri_scheme_request_finish_with_response)
#undef webkit_uri_scheme_request_get_path
#define webkit_uri_scheme_request_get_path (*::pg::shell::toolkit().webkit_uri_scheme_request_get_path)
#undef webkit_uri_scheme_request_get_uri
#define webkit_uri_scheme_request_get_uri (*::pg::shell::toolkit().webkit_uri_scheme_request_get_uri)
#undef webkit_uri_scheme_response_new
// The length is that of the stream, or -1 when it is not known.
#define webkit_uri_scheme_response_new (*::pg::shell::toolkit().webkit_uri_scheme_response_new)
#undef webkit_uri_scheme_response_set_content_type
#define webkit_uri_scheme_response_set_content_type (*::pg::shell::toolkit().webkit_uri_scheme_response_set_content_type)
#undef webkit_user_content_manager_add_script
#define webkit_user_content_manager_add_script (*::pg::shell::toolkit().webkit_user_content_manager_add_script)
#undef webkit_user_content_manager_new
#define webkit_user_content_manager_new (*::pg::shell::toolkit().webkit_user_content_manager_new)
#undef webkit_user_content_manager_register_script_message_handler_with_reply
// Connect the signal handler before registering the name, or a message could arrive with nobody
// listening.
#define webkit_user_content_manager_register_script_message_handler_with_reply (*::pg::shell::toolkit().webkit_user_content_manager_register_script_message_handler_with_reply)
#undef webkit_user_script_new
#define webkit_user_script_new (*::pg::shell::toolkit().webkit_user_script_new)
#undef webkit_user_script_unref
#define webkit_user_script_unref (*::pg::shell::toolkit().webkit_user_script_unref)
#undef webkit_web_context_get_security_manager
#define webkit_web_context_get_security_manager (*::pg::shell::toolkit().webkit_web_context_get_security_manager)
#undef webkit_web_context_new_ephemeral
// An ephemeral context writes no website data to disk.
#define webkit_web_context_new_ephemeral (*::pg::shell::toolkit().webkit_web_context_new_ephemeral)
#undef webkit_web_context_register_uri_scheme
#define webkit_web_context_register_uri_scheme (*::pg::shell::toolkit().webkit_web_context_register_uri_scheme)
#undef webkit_web_view_evaluate_javascript
// Returns before the script has run; its value or error reaches the callback.
#define webkit_web_view_evaluate_javascript (*::pg::shell::toolkit().webkit_web_view_evaluate_javascript)
#undef webkit_web_view_execute_editing_command
#define webkit_web_view_execute_editing_command (*::pg::shell::toolkit().webkit_web_view_execute_editing_command)
#undef webkit_web_view_get_settings
// The settings are the view's own: changes act on it directly, and no unref is due.
#define webkit_web_view_get_settings (*::pg::shell::toolkit().webkit_web_view_get_settings)
#undef webkit_web_view_get_type
#define webkit_web_view_get_type (*::pg::shell::toolkit().webkit_web_view_get_type)
#undef webkit_web_view_load_uri
// Only starts the load, so the page is not there yet when this returns.
#define webkit_web_view_load_uri (*::pg::shell::toolkit().webkit_web_view_load_uri)

// The casts of types declared with G_DECLARE_*_TYPE are inline functions of
// their headers, compiled before the names above were redirected; a macro
// takes the place of each one the window uses.
#define GTK_NATIVE_DIALOG(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), gtk_native_dialog_get_type(), GtkNativeDialog))
