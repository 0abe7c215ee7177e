/* The engine library: the browser-engine C API that the shell calls, under the engine's
 * names, backed by the system's Chromium. Structs of function pointers, so that a member
 * may be null and callers can test it.
 *
 * Reference counting: an object handed to a function or callback carries one reference
 * for the callee, which the callee gives up with base.release when it is done. */
#ifndef MERVANE_ENGINE_H_
#define MERVANE_ENGINE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CEF_EXPORT __attribute__((visibility("default")))

/* ---- Strings ---------------------------------------------------------------------- */

typedef uint16_t char16;

/* A UTF-16 engine string. `dtor` frees `str` when the string owns it. */
typedef struct _cef_string_utf16_t {
  char16* str;
  size_t length;
  void (*dtor)(char16* str);
} cef_string_utf16_t;
typedef cef_string_utf16_t cef_string_t;

/* A string allocated by the engine; the caller frees it with cef_string_userfree_utf16_free. */
typedef cef_string_utf16_t* cef_string_userfree_t;

/* Converts UTF-8 into `output` (zero-initialised or cleared before). Non-zero on success;
 * invalid UTF-8 is a failure and leaves `output` empty. */
CEF_EXPORT int cef_string_utf8_to_utf16(const char* src, size_t src_len,
                                        cef_string_utf16_t* output);
/* Converts UTF-16 into a UTF-8 engine string; non-zero on success. */
typedef struct _cef_string_utf8_t {
  char* str;
  size_t length;
  void (*dtor)(char* str);
} cef_string_utf8_t;
CEF_EXPORT int cef_string_utf16_to_utf8(const char16* src, size_t src_len,
                                        cef_string_utf8_t* output);
/* Frees what the string owns and leaves it empty. */
CEF_EXPORT void cef_string_utf16_clear(cef_string_utf16_t* str);
CEF_EXPORT void cef_string_utf8_clear(cef_string_utf8_t* str);
CEF_EXPORT void cef_string_userfree_utf16_free(cef_string_userfree_t str);

/* An ordered list of strings. */
typedef struct _cef_string_list_t* cef_string_list_t;
CEF_EXPORT cef_string_list_t cef_string_list_alloc(void);
CEF_EXPORT size_t cef_string_list_size(cef_string_list_t list);
/* Copies entry `index` into `value`; non-zero when the entry exists. */
CEF_EXPORT int cef_string_list_value(cef_string_list_t list, size_t index, cef_string_t* value);
CEF_EXPORT void cef_string_list_append(cef_string_list_t list, const cef_string_t* value);
CEF_EXPORT void cef_string_list_free(cef_string_list_t list);

/* ---- Reference counting ----------------------------------------------------------- */

typedef struct _cef_base_ref_counted_t {
  size_t size;
  void (*add_ref)(struct _cef_base_ref_counted_t* self);
  /* Non-zero when this released the last reference. */
  int (*release)(struct _cef_base_ref_counted_t* self);
  int (*has_one_ref)(struct _cef_base_ref_counted_t* self);
  int (*has_at_least_one_ref)(struct _cef_base_ref_counted_t* self);
} cef_base_ref_counted_t;

/* ---- Command line ----------------------------------------------------------------- */

/* Switches are read as Chromium reads them: "--name=value", "--name", "-name"; a lone "--"
 * ends the switches and everything after it is a plain argument. */
typedef struct _cef_command_line_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_command_line_t* self);
  void (*init_from_argv)(struct _cef_command_line_t* self, int argc, const char* const* argv);
  /* The program name (argument zero). */
  cef_string_userfree_t (*get_program)(struct _cef_command_line_t* self);
  /* The whole command line: program, switches in order as "--name" or "--name=value", then
   * the plain arguments. */
  void (*get_argv)(struct _cef_command_line_t* self, cef_string_list_t argv);
  int (*has_switches)(struct _cef_command_line_t* self);
  int (*has_switch)(struct _cef_command_line_t* self, const cef_string_t* name);
  /* The value of the last switch of that name; empty when absent or without a value. */
  cef_string_userfree_t (*get_switch_value)(struct _cef_command_line_t* self,
                                            const cef_string_t* name);
  int (*has_arguments)(struct _cef_command_line_t* self);
  void (*get_arguments)(struct _cef_command_line_t* self, cef_string_list_t arguments);
  void (*append_switch)(struct _cef_command_line_t* self, const cef_string_t* name);
  void (*append_switch_with_value)(struct _cef_command_line_t* self, const cef_string_t* name,
                                   const cef_string_t* value);
  void (*append_argument)(struct _cef_command_line_t* self, const cef_string_t* argument);
} cef_command_line_t;

/* A new, empty command line with one reference for the caller. */
CEF_EXPORT cef_command_line_t* cef_command_line_create(void);

/* ---- Application, handlers -------------------------------------------------------- */

struct _cef_scheme_registrar_t;
struct _cef_resource_bundle_handler_t;
struct _cef_render_process_handler_t;

typedef struct _cef_browser_process_handler_t {
  cef_base_ref_counted_t base;
  /* The engine's context is initialised, on the main thread. */
  void (*on_context_initialized)(struct _cef_browser_process_handler_t* self);
  /* Another start on the same profile folder; non-zero when the relaunch is handled. */
  int (*on_already_running_app_relaunch)(struct _cef_browser_process_handler_t* self,
                                         cef_command_line_t* command_line,
                                         const cef_string_t* current_directory);
} cef_browser_process_handler_t;

typedef struct _cef_app_t {
  cef_base_ref_counted_t base;
  /* Called with each engine process's command line before it takes effect. */
  void (*on_before_command_line_processing)(struct _cef_app_t* self,
                                            const cef_string_t* process_type,
                                            cef_command_line_t* command_line);
  void (*on_register_custom_schemes)(struct _cef_app_t* self,
                                     struct _cef_scheme_registrar_t* registrar);
  struct _cef_resource_bundle_handler_t* (*get_resource_bundle_handler)(struct _cef_app_t* self);
  /* A new reference for the caller, or null. */
  cef_browser_process_handler_t* (*get_browser_process_handler)(struct _cef_app_t* self);
  struct _cef_render_process_handler_t* (*get_render_process_handler)(struct _cef_app_t* self);
} cef_app_t;

typedef struct _cef_main_args_t {
  int argc;
  char** argv;
} cef_main_args_t;

/* ---- Settings --------------------------------------------------------------------- */

typedef enum {
  LOGSEVERITY_DEFAULT = 0,
  LOGSEVERITY_VERBOSE = 1,
  LOGSEVERITY_INFO = 2,
  LOGSEVERITY_WARNING = 3,
  LOGSEVERITY_ERROR = 4,
  LOGSEVERITY_FATAL = 5,
  LOGSEVERITY_DISABLE = 99
} cef_log_severity_t;

typedef struct _cef_settings_t {
  size_t size; /* sizeof(cef_settings_t) */
  int no_sandbox;
  cef_string_t browser_subprocess_path;
  cef_string_t framework_dir_path;
  cef_string_t main_bundle_path;
  int multi_threaded_message_loop;
  int external_message_pump;
  int windowless_rendering_enabled;
  int command_line_args_disabled;
  cef_string_t cache_path;
  cef_string_t root_cache_path;
  int persist_session_cookies;
  cef_string_t user_agent;
  cef_string_t user_agent_product;
  cef_string_t locale;
  cef_string_t log_file;
  cef_log_severity_t log_severity;
  int log_items;
  cef_string_t javascript_flags;
  cef_string_t resources_dir_path;
  cef_string_t locales_dir_path;
  int remote_debugging_port;
  int uncaught_exception_stack_size;
  uint32_t background_color;
  cef_string_t accept_language_list;
  cef_string_t cookieable_schemes_list;
  int cookieable_schemes_exclude_defaults;
  cef_string_t chrome_policy_id;
  int chrome_app_icon_id;
  int disable_signal_handlers;
} cef_settings_t;

/* ---- Process start-up and the message loop ----------------------------------------- */

/* Fixes the API version; entry 0 gives the platform hash. */
CEF_EXPORT const char* cef_api_hash(int version, int entry);

/* Applies the application's command-line callback. -1 in the browser process; in an engine
 * subprocess (switch "type") the subprocess's work is done and a code of 0 or more comes
 * back. Takes the caller's reference to `application`. */
CEF_EXPORT int cef_execute_process(const cef_main_args_t* args, cef_app_t* application,
                                   void* windows_sandbox_info);

/* Starts the engine in the browser process: 1 on success. 0 when another instance holds the
 * profile folder (`cache_path`) or the browser cannot be started; the reason goes to
 * standard error and the log file. Takes the caller's reference to `application`. */
CEF_EXPORT int cef_initialize(const cef_main_args_t* args, const cef_settings_t* settings,
                              cef_app_t* application, void* windows_sandbox_info);

/* One unit of engine work: a queued task, or the browser's messages that are ready. With
 * nothing to do it waits for engine activity for a short slice (about 10 ms). */
CEF_EXPORT void cef_do_message_loop_work(void);

/* Closes the browser (forcefully after a short grace), reaps it and releases the profile. */
CEF_EXPORT void cef_shutdown(void);

/* ---- Tasks ------------------------------------------------------------------------ */

typedef struct _cef_task_t {
  cef_base_ref_counted_t base;
  void (*execute)(struct _cef_task_t* self);
} cef_task_t;

typedef struct _cef_task_runner_t {
  cef_base_ref_counted_t base;
  int (*is_same)(struct _cef_task_runner_t* self, struct _cef_task_runner_t* that);
  int (*belongs_to_current_thread)(struct _cef_task_runner_t* self);
  /* Queues the task for a later unit of engine work on the runner's thread; any thread.
   * Takes the caller's reference to `task`. Non-zero when queued. */
  int (*post_task)(struct _cef_task_runner_t* self, cef_task_t* task);
} cef_task_runner_t;

/* The runner of the calling thread (a new reference), or null when the engine does not run
 * on that thread. */
CEF_EXPORT cef_task_runner_t* cef_task_runner_get_for_current_thread(void);

/* ---- Browser windows (this library's own API for the window shell) ----------------- */

typedef struct _mv_window_params_t {
  const char* label;
  const char* url; /* a parsed, normalised address */
  const char* title;
  double inner_width, inner_height;         /* logical pixels */
  double min_inner_width, min_inner_height; /* logical pixels; 0 for none */
  /* Run in the main frame only, in order, after each page load whose HTTP status is 200 to
   * 299. Copied by the call. */
  const char* const* init_scripts;
  size_t init_script_count;
  /* The window's icon: RGBA with premultiplied alpha, rows from the top; null for none. */
  const unsigned char* icon_rgba;
  uint32_t icon_width, icon_height;
  /* Called on the main thread inside cef_do_message_loop_work. */
  void (*on_load_end)(void* user, int http_status);
  void (*on_destroyed)(void* user);
  void* user;
} mv_window_params_t;

/* Opens an app window; an id above 0 on success, else 0 with the reason in `error` (a
 * NUL-terminated text cut to `error_size` bytes). Main thread only. */
CEF_EXPORT int mv_window_create(const mv_window_params_t* params, char* error, size_t error_size);
/* Asks the window to close; its end is reported through on_destroyed. */
CEF_EXPORT void mv_window_close(int window_id);

/* Whether the browser ended on its own rather than by cef_shutdown: 1 with the reason in
 * `text` (cut to `text_size` bytes), else 0. Still answers after cef_shutdown. */
CEF_EXPORT int mv_engine_failure(char* text, size_t text_size);

#ifdef __cplusplus
}
#endif

#endif /* MERVANE_ENGINE_H_ */
