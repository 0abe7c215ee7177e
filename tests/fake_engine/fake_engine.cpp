/*
 * Plays the CEF C API and the mv_ window calls inside a test process, taking its results from a
 * Script and keeping what it was given in one process-wide Record. cef_execute_process and
 * cef_initialize run the application's command line callback and record the switches it adds; a
 * successful cef_initialize also keeps the application until cef_shutdown or reset. After that the
 * ready signal, window closings and posted tasks wait for cef_do_message_loop_work. Command lines
 * and task runners are counted while alive, so tests can check that references were released. The
 * Record has no lock, so its users must not run at the same time.
 */
#include "fake_engine/fake_engine.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

namespace fake_engine {
namespace {

// The engine's whole state apart from the two live counters; reset() replaces it in one
// assignment. The execute_ and initialize_ lists hold what the latest call of that kind saw.
struct Record {
  Script script;
  std::vector<std::string> calls, execute_argv, execute_switches, initialize_switches;
  std::optional<Settings> settings;
  cef_app_t* app = nullptr;  // the engine's reference, from cef_initialize to cef_shutdown
  // A reference obtained from the application at cef_initialize and given back just before the
  // application's own.
  cef_browser_process_handler_t* handler = nullptr;
  // Set by a successful cef_initialize if the script asks for it, and used up by the next work
  // call.
  bool ready_pending = false;
  std::vector<Window> windows;
  // Window ids from mv_window_close, waiting for the next work call to destroy them.
  std::deque<int> closing;
  // Each queued task holds the reference passed to post_task, which must be released once, either
  // after the task runs or in reset().
  std::deque<cef_task_t*> tasks;
};

Record& record() {
  static Record* the = new Record;  // outlives every static destructor that might call in
  return *the;
}

// These counts live outside the Record so that reset() leaves them alone: an object made before a
// reset still lowers its count when it is deleted.
std::atomic<int> command_lines{0};
std::atomic<int> task_runners{0};

// Writes one entry to the list in memory, to the file named by FAKE_ENGINE_JOURNAL if there is
// one, and to standard error if the script asks. Tests read the file line by line, so an entry
// should not contain a line break.
void journal(const std::string& entry) {
  Record& r = record();
  r.calls.push_back(entry);
  if (const char* path = std::getenv("FAKE_ENGINE_JOURNAL")) {
    // Opening and closing the file for each entry puts the line on disk at once, so it survives
    // even if the process ends abruptly right after.
    if (FILE* out = std::fopen(path, "a")) {
      std::fprintf(out, "%s\n", entry.c_str());
      std::fclose(out);
    }
  }
  if (r.script.trace_stderr) std::fprintf(stderr, "[fake engine] %s\n", entry.c_str());
}

// ---- strings ----

bool decode_utf8(std::string_view in, std::u16string& out) {
  // Strict decoding: the first malformed sequence ends it with false, and `out` then holds just
  // the characters before that point.
  for (size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (b < 0x80) {
      cp = b, n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // Lead bytes C0 and C1 are left out because they could only spell characters below 0x80,
      // which take one byte.
      cp = b & 0x1F, n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F, n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07, n = 4;
    } else {
      // Reached by a continuation byte without a lead (80 to BF), by C0 and C1, and by F5 and
      // above.
      return false;
    }
    // The sequence promises more bytes than the input has left; this check also keeps the loop
    // below inside the input.
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses characters written longer than needed, surrogates, and values past the end of
    // Unicode. For example E0 80 80 decodes to 0, below 0x800, and ED A0 80 decodes to D800, a
    // surrogate.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    if (cp >= 0x10000) {
      // Characters beyond 16 bits become a surrogate pair. For U+1F600 the remainder is F600; its
      // upper bits 3D give D83D and its lower ten bits 200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return true;
}

std::string encode_utf8(const char16* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = s[i];
    // Joins a high surrogate with the low one after it, and ++i consumes the second unit: D83D
    // DE00 gives 10000 + F400 + 200 = 1F600. The test on i + 1 keeps the look-ahead inside the
    // string.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Two bytes carry eleven bits, five in the first and six in the second: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Stored as the string's dtor, so that whoever clears the string frees it with the delete[] that
// matches the new[] here.
void free_utf16(char16* s) {
  delete[] s;
}
void free_utf8(char* s) {
  delete[] s;
}

// Replaces whatever `out` held, so `out` must be zeroed or hold a valid string beforehand. Even an
// empty text gets a buffer, so str is not null afterwards; is_empty() relies on that difference.
void set_utf16(const std::u16string& text, cef_string_utf16_t* out) {
  cef_string_utf16_clear(out);
  // One extra unit for the terminating zero, which `length` does not count.
  out->str = new char16[text.size() + 1];
  std::memcpy(out->str, text.data(), text.size() * sizeof(char16));
  out->str[text.size()] = 0;
  out->length = text.size();
  out->dtor = free_utf16;
}

// A null pointer and a string without a buffer both read as empty text.
std::string text_of(const cef_string_t* s) {
  return s && s->str ? encode_utf8(s->str, s->length) : std::string();
}

// The caller owns the result and must pass it to cef_string_userfree_utf16_free, which frees both
// the characters and the struct.
cef_string_userfree_t userfree(const std::string& text) {
  auto* out = new cef_string_utf16_t{};
  std::u16string wide;
  decode_utf8(text, wide);
  set_utf16(wide, out);
  return out;
}

// ---- reference counting ----

// Each engine object keeps its C struct first, so the engine's pointer is the object's.
template <class Object>
struct Counted {
  // The cast holds only while the CEF struct is the first member of Object and the base is the
  // first member of that struct.
  static Object* of(cef_base_ref_counted_t* base) { return reinterpret_cast<Object*>(base); }
  static void add_ref(cef_base_ref_counted_t* base) { ++of(base)->refs; }
  // Returns 1 when this call dropped the last reference and deleted the object, otherwise 0. The
  // count is lowered and tested in one atomic step, so just one caller can see it reach zero.
  static int release(cef_base_ref_counted_t* base) {
    if (--of(base)->refs != 0) return 0;
    delete of(base);
    return 1;
  }
  static int has_one_ref(cef_base_ref_counted_t* base) { return of(base)->refs == 1; }
  static int has_at_least_one_ref(cef_base_ref_counted_t* base) { return of(base)->refs >= 1; }
  // `size` is that of the full CEF struct, not of the base alone. The count is not set here; the
  // creator sets refs to 1 itself.
  static void fill(cef_base_ref_counted_t& base, size_t size) {
    base.size = size;
    base.add_ref = add_ref;
    base.release = release;
    base.has_one_ref = has_one_ref;
    base.has_at_least_one_ref = has_at_least_one_ref;
  }
};

// ---- command line ----

struct CommandLine {
  cef_command_line_t cef;
  std::atomic<int> refs;
  std::string* program;
  // Kept in the order added, with repeated names. A switch without a value holds nullopt, and
  // "--name=" holds an empty text.
  std::vector<std::pair<std::string, std::optional<std::string>>>* switches;
  std::vector<std::string>* arguments;
  ~CommandLine() {
    delete program;
    delete switches;
    delete arguments;
    // Lowers the live count, which tests read to see whether every holder released its reference.
    --command_lines;
  }
};

CommandLine* line_of(cef_command_line_t* self) {
  return reinterpret_cast<CommandLine*>(self);
}

// Sorts argv into program, switches and arguments, adding to what the line already holds. After
// "--" everything is an argument, and a lone "-" is one too.
void init_from_argv(cef_command_line_t* self, int argc, const char* const* argv) {
  CommandLine* line = line_of(self);
  bool switches_done = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (i == 0) {
      *line->program = arg;
    } else if (!switches_done && arg == "--") {
      switches_done = true;
    } else if (!switches_done && arg.size() > 1 && arg[0] == '-') {
      const size_t start = arg.starts_with("--") ? 2 : 1;
      // In "--lang=en" the name starts at 2 and the equals sign is at 6, so the switch is "lang"
      // with the value "en". Searching from the start of the name finds the first equals sign, so
      // a value may contain others.
      const size_t equals = arg.find('=', start);
      if (equals == std::string::npos) {
        line->switches->emplace_back(arg.substr(start), std::nullopt);
      } else {
        line->switches->emplace_back(arg.substr(start, equals - start), arg.substr(equals + 1));
      }
    } else {
      line->arguments->push_back(arg);
    }
  }
}

// The last switch of a name wins. A null result means the switch is absent, while a pointer to
// nullopt means it is present without a value. The pointer leads into the switch vector, so it
// must not be used after another switch is appended.
const std::optional<std::string>* find_switch(cef_command_line_t* self, const cef_string_t* name) {
  const std::string wanted = text_of(name);
  const std::optional<std::string>* found = nullptr;
  for (const auto& [n, value] : *line_of(self)->switches) {
    if (n == wanted) found = &value;
  }
  return found;
}

int is_valid(cef_command_line_t*) {
  return 1;
}
cef_string_userfree_t get_program(cef_command_line_t* self) {
  return userfree(*line_of(self)->program);
}
// The list stores its own copy of the text, so the temporary string is cleared right after.
void append_list(cef_string_list_t list, const std::string& text) {
  cef_string_t value{};
  std::u16string wide;
  decode_utf8(text, wide);
  set_utf16(wide, &value);
  cef_string_list_append(list, &value);
  cef_string_utf16_clear(&value);
}
// Rebuilds the line from its sorted parts: program, then switches, then arguments. A switch given
// as "-x" comes back as "--x".
void get_argv(cef_command_line_t* self, cef_string_list_t argv) {
  CommandLine* line = line_of(self);
  append_list(argv, *line->program);
  for (const auto& [name, value] : *line->switches) {
    append_list(argv, "--" + name + (value ? "=" + *value : ""));
  }
  for (const auto& arg : *line->arguments) append_list(argv, arg);
}
int has_switches(cef_command_line_t* self) {
  return !line_of(self)->switches->empty();
}
int has_switch(cef_command_line_t* self, const cef_string_t* name) {
  return find_switch(self, name) != nullptr;
}
// An absent switch and one without a value both give an empty string; has_switch tells them apart.
// The caller frees the result.
cef_string_userfree_t get_switch_value(cef_command_line_t* self, const cef_string_t* name) {
  const auto* value = find_switch(self, name);
  return userfree(value && *value ? **value : std::string());
}
int has_arguments(cef_command_line_t* self) {
  return !line_of(self)->arguments->empty();
}
void get_arguments(cef_command_line_t* self, cef_string_list_t arguments) {
  for (const auto& arg : *line_of(self)->arguments) append_list(arguments, arg);
}
// Adds an entry even if the name is already there; since find_switch takes the last one, the new
// entry overrides the old.
void append_switch(cef_command_line_t* self, const cef_string_t* name) {
  line_of(self)->switches->emplace_back(text_of(name), std::nullopt);
}
void append_switch_with_value(cef_command_line_t* self, const cef_string_t* name,
                              const cef_string_t* value) {
  line_of(self)->switches->emplace_back(text_of(name), text_of(value));
}
void append_argument(cef_command_line_t* self, const cef_string_t* argument) {
  line_of(self)->arguments->push_back(text_of(argument));
}

// Makes an empty line with one reference, which belongs to the caller.
CommandLine* new_command_line() {
  // The braces zero the struct, so callbacks that are not assigned below stay null.
  auto* line = new CommandLine{};
  Counted<CommandLine>::fill(line->cef.base, sizeof(cef_command_line_t));
  line->refs = 1;
  line->program = new std::string;
  line->switches = new std::vector<std::pair<std::string, std::optional<std::string>>>;
  line->arguments = new std::vector<std::string>;
  line->cef.is_valid = is_valid;
  line->cef.init_from_argv = init_from_argv;
  line->cef.get_program = get_program;
  line->cef.get_argv = get_argv;
  line->cef.has_switches = has_switches;
  line->cef.has_switch = has_switch;
  line->cef.get_switch_value = get_switch_value;
  line->cef.has_arguments = has_arguments;
  line->cef.get_arguments = get_arguments;
  line->cef.append_switch = append_switch;
  line->cef.append_switch_with_value = append_switch_with_value;
  line->cef.append_argument = append_argument;
  ++command_lines;
  return line;
}

// Lets the application write its switches on a command line made from `args`, and gives
// back what it wrote; tells whether the line carries "type".
std::vector<std::string> apply_application(const cef_main_args_t* args, cef_app_t* app,
                                           bool* subprocess) {
  CommandLine* line = new_command_line();
  line->cef.init_from_argv(&line->cef, args->argc, args->argv);
  // Switches below this index come from argv. What lies past it after the callback was appended by
  // the application.
  const size_t before = line->switches->size();
  cef_string_t type{};
  std::u16string wide = u"type";
  set_utf16(wide, &type);
  const auto* value = find_switch(&line->cef, &type);
  cef_string_utf16_clear(&type);
  *subprocess = value != nullptr;
  if (app && app->on_before_command_line_processing) {
    cef_string_t process_type{};
    // The callback gets a null process type for the browser process, and an empty one for a bare
    // "--type".
    if (value) {
      std::u16string v;
      decode_utf8(value->value_or(""), v);
      set_utf16(v, &process_type);
    }
    // Raises the count from 1 to 2. The callback is expected to drop one, and the release at the
    // end deletes the line. Without this step the callback's release would delete the line while
    // its switches are still to be read; a callback that keeps its reference shows up in
    // live_command_lines().
    line->cef.base.add_ref(&line->cef.base);  // the callback's own reference
    app->on_before_command_line_processing(app, value ? &process_type : nullptr, &line->cef);
    cef_string_utf16_clear(&process_type);
  }
  std::vector<std::string> written;
  for (size_t i = before; i < line->switches->size(); ++i) {
    const auto& [name, v] = (*line->switches)[i];
    written.push_back(v ? name + "=" + *v : name);
  }
  // Plain arguments are listed in full, those from argv as well, and the prefix keeps them apart
  // from switches.
  for (const auto& arg : *line->arguments) written.push_back("argument " + arg);
  line->cef.base.release(&line->cef.base);
  return written;
}

// ---- tasks ----

struct TaskRunner {
  cef_task_runner_t cef;
  std::atomic<int> refs;
  ~TaskRunner() { --task_runners; }
};

int is_same(cef_task_runner_t* self, cef_task_runner_t* that) {
  return self == that;
}
int belongs_to_current_thread(cef_task_runner_t*) {
  return 1;
}
// Takes over the caller's reference and only queues the task; it runs in the next
// cef_do_message_loop_work call.
int post_task(cef_task_runner_t*, cef_task_t* task) {
  record().tasks.push_back(task);
  return 1;
}

// Stricter than a length of zero: a string that was assigned an empty text has a buffer and does
// not count as untouched.
bool is_empty(const cef_string_t& s) {
  return s.str == nullptr && s.length == 0;
}

// Each pointer is taken out of the Record before its release, so code running during the release
// finds none there and a second call does nothing. The handler goes before the application that
// supplied it.
void release_engine_objects() {
  Record& r = record();
  if (r.handler) {
    cef_browser_process_handler_t* handler = std::exchange(r.handler, nullptr);
    handler->base.release(&handler->base);
  }
  if (r.app) {
    cef_app_t* app = std::exchange(r.app, nullptr);
    app->base.release(&app->base);
  }
}

}  // namespace

// Refers into the Record, which reset() assigns in place, so a reference kept across a reset stays
// valid and shows the default script.
Script& script() {
  return record().script;
}

void reset() {
  release_engine_objects();
  Record& r = record();
  // Queued tasks must be released before the Record is replaced, or their references would be lost
  // with the queue.
  for (cef_task_t* task : r.tasks) task->base.release(&task->base);
  r = Record{};
}

const std::vector<std::string>& calls() {
  return record().calls;
}
// Goes through the same journal as the engine's own entries, so a test can see a note's place
// among the engine calls.
void note(const std::string& entry) {
  journal(entry);
}
const std::vector<std::string>& execute_argv() {
  return record().execute_argv;
}
const std::vector<std::string>& execute_switches() {
  return record().execute_switches;
}
const std::vector<std::string>& initialize_switches() {
  return record().initialize_switches;
}
// Empty until cef_initialize is called, and filled even when that call is scripted to refuse.
const std::optional<Settings>& settings() {
  return record().settings;
}
int live_command_lines() {
  return command_lines;
}
int live_task_runners() {
  return task_runners;
}
// Asks the application's own counter, which shows whether the start-up has dropped its references.
// False if no application is kept, for example after cef_shutdown.
bool kept_app_has_one_ref() {
  cef_app_t* app = record().app;
  return app && app->base.has_one_ref(&app->base);
}
const std::vector<Window>& windows() {
  return record().windows;
}

// Lets a test play the end of a page load by calling the window's callback with the `user` pointer
// given at creation. An unknown id does nothing.
void load_end(int window_id, int http_status) {
  for (const Window& w : record().windows) {
    if (w.id == window_id) w.on_load_end(w.user, http_status);
  }
}

// Calls the destroyed callback but leaves the window in the list, where tests can still inspect it
// and where it keeps its id from being given out again.
void destroy(int window_id) {
  for (const Window& w : record().windows) {
    if (w.id == window_id) w.on_destroyed(w.user);
  }
}

}  // namespace fake_engine

using fake_engine::journal;
using fake_engine::record;

extern "C" {

// A null source reads as empty text whatever its length. On malformed input the output is cleared
// and the result is 0.
int cef_string_utf8_to_utf16(const char* src, size_t src_len, cef_string_utf16_t* output) {
  std::u16string wide;
  if (!fake_engine::decode_utf8(std::string_view(src ? src : "", src ? src_len : 0), wide)) {
    cef_string_utf16_clear(output);
    return 0;
  }
  fake_engine::set_utf16(wide, output);
  return 1;
}

int cef_string_utf16_to_utf8(const char16* src, size_t src_len, cef_string_utf8_t* output) {
  cef_string_utf8_clear(output);
  const std::string text = fake_engine::encode_utf8(src, src_len);
  output->str = new char[text.size() + 1];
  // The extra byte copies the terminating zero, which `length` leaves out.
  std::memcpy(output->str, text.c_str(), text.size() + 1);
  output->length = text.size();
  output->dtor = fake_engine::free_utf8;
  return 1;
}

void cef_string_utf16_clear(cef_string_utf16_t* str) {
  // A string without a dtor merely borrows its characters, so it is forgotten but not freed. The
  // struct is zeroed afterwards, which makes a second clear harmless.
  if (str->str && str->dtor) str->dtor(str->str);
  *str = cef_string_utf16_t{};
}

void cef_string_utf8_clear(cef_string_utf8_t* str) {
  if (str->str && str->dtor) str->dtor(str->str);
  *str = cef_string_utf8_t{};
}

void cef_string_userfree_utf16_free(cef_string_userfree_t str) {
  if (!str) return;
  // Clearing frees the characters; the struct itself was allocated by userfree() and is deleted
  // separately.
  cef_string_utf16_clear(str);
  delete str;
}

struct _cef_string_list_t {
  std::vector<std::u16string> items;
};

cef_string_list_t cef_string_list_alloc(void) {
  return new _cef_string_list_t;
}
size_t cef_string_list_size(cef_string_list_t list) {
  return list->items.size();
}
int cef_string_list_value(cef_string_list_t list, size_t index, cef_string_t* value) {
  // An index past the end returns 0 and leaves `value` as it was; otherwise set_utf16 frees the
  // old content and puts in a copy.
  if (index >= list->items.size()) return 0;
  fake_engine::set_utf16(list->items[index], value);
  return 1;
}
void cef_string_list_append(cef_string_list_t list, const cef_string_t* value) {
  list->items.emplace_back(
      value->str ? std::u16string(reinterpret_cast<const char16_t*>(value->str), value->length)
                 : u"");
}
void cef_string_list_free(cef_string_list_t list) {
  delete list;
}

cef_command_line_t* cef_command_line_create(void) {
  journal("command_line_create");
  return &fake_engine::new_command_line()->cef;
}

// The version and entry are noted because the start-up test expects "api_hash 14400 0" as the very
// first line of the journal.
const char* cef_api_hash(int version, int entry) {
  journal("api_hash " + std::to_string(version) + " " + std::to_string(entry));
  return "fake";
}

// Runs the application's switch callback and then returns the scripted result for the kind of
// process. The kind depends solely on whether argv carries a "type" switch.
int cef_execute_process(const cef_main_args_t* args, cef_app_t* application, void*) {
  auto& r = record();
  r.execute_argv.clear();
  for (int i = 0; i < args->argc; ++i) r.execute_argv.emplace_back(args->argv[i]);
  bool subprocess = false;
  r.execute_switches = fake_engine::apply_application(args, application, &subprocess);
  // Written after the callback has run, so anything the callback journals comes before this entry.
  journal(std::string("execute_process ") + (subprocess ? "subprocess" : "browser"));
  for (const auto& s : r.execute_switches) journal("execute_switch " + s);
  // The call uses up the reference passed with the application, so a caller that goes on to
  // cef_initialize needs another one for it.
  if (application) application->base.release(&application->base);
  return subprocess ? r.script.subprocess_execute_result : r.script.browser_execute_result;
}

int cef_initialize(const cef_main_args_t* args, const cef_settings_t* s, cef_app_t* application,
                   void*) {
  auto& r = record();
  using fake_engine::text_of;
  // Copies the settings into strings of its own, so tests can read them after the caller has freed
  // the originals.
  fake_engine::Settings got;
  got.size = s->size;
  got.no_sandbox = s->no_sandbox;
  got.browser_subprocess_path = text_of(&s->browser_subprocess_path);
  got.cache_path = text_of(&s->cache_path);
  got.root_cache_path = text_of(&s->root_cache_path);
  got.log_file = text_of(&s->log_file);
  got.resources_dir_path = text_of(&s->resources_dir_path);
  got.locales_dir_path = text_of(&s->locales_dir_path);
  got.log_severity = s->log_severity;
  got.multi_threaded_message_loop = s->multi_threaded_message_loop;
  got.external_message_pump = s->external_message_pump;
  got.command_line_args_disabled = s->command_line_args_disabled;
  got.windowless_rendering_enabled = s->windowless_rendering_enabled;
  got.remote_debugging_port = s->remote_debugging_port;
  using fake_engine::is_empty;
  // One flag for the fields that are not recorded one by one: it turns false as soon as any of
  // them is non-zero or was given a string, even an empty one.
  got.others_default = is_empty(s->framework_dir_path) && is_empty(s->main_bundle_path) &&
                       s->persist_session_cookies == 0 && is_empty(s->user_agent) &&
                       is_empty(s->user_agent_product) && is_empty(s->locale) &&
                       s->log_items == 0 && is_empty(s->javascript_flags) &&
                       s->uncaught_exception_stack_size == 0 && s->background_color == 0 &&
                       is_empty(s->accept_language_list) && is_empty(s->cookieable_schemes_list) &&
                       s->cookieable_schemes_exclude_defaults == 0 &&
                       is_empty(s->chrome_policy_id) && s->chrome_app_icon_id == 0 &&
                       s->disable_signal_handlers == 0;
  // Recorded ahead of the scripted result, so the settings can be examined after a refusal too.
  r.settings = got;
  bool subprocess = false;
  r.initialize_switches = fake_engine::apply_application(args, application, &subprocess);
  journal("initialize");
  journal("setting size " + std::to_string(got.size));
  journal("setting no_sandbox " + std::to_string(got.no_sandbox));
  journal("setting browser_subprocess_path " + got.browser_subprocess_path);
  journal("setting cache_path " + got.cache_path);
  journal("setting root_cache_path " + got.root_cache_path);
  journal("setting log_file " + got.log_file);
  journal("setting log_severity " + std::to_string(got.log_severity));
  journal("setting resources_dir_path " + got.resources_dir_path);
  journal("setting locales_dir_path " + got.locales_dir_path);
  journal("setting multi_threaded_message_loop " + std::to_string(got.multi_threaded_message_loop));
  journal("setting external_message_pump " + std::to_string(got.external_message_pump));
  journal("setting command_line_args_disabled " + std::to_string(got.command_line_args_disabled));
  journal("setting windowless_rendering_enabled " +
          std::to_string(got.windowless_rendering_enabled));
  journal("setting remote_debugging_port " + std::to_string(got.remote_debugging_port));
  journal(std::string("setting others_default ") + (got.others_default ? "1" : "0"));
  for (const auto& sw : r.initialize_switches) journal("initialize_switch " + sw);
  // Any result but 1 is a refusal: the passed reference is released and neither the application
  // nor a handler is kept.
  if (r.script.initialize_result != 1) {
    if (application) application->base.release(&application->base);
    return r.script.initialize_result;
  }
  // No reference is added, because the one passed in becomes the engine's. Once the caller has
  // dropped its own, kept_app_has_one_ref() is true.
  r.app = application;
  if (application && application->get_browser_process_handler) {
    r.handler = application->get_browser_process_handler(application);
  }
  // Initialization does not raise the ready signal itself; it waits for the first work call.
  r.ready_pending = r.script.ready_at_first_work;
  return 1;
}

// One turn of the message loop, in a fixed order: the ready signal, window closings, posted tasks
// and last the script's own callback, which therefore sees the effects of the others.
void cef_do_message_loop_work(void) {
  auto& r = record();
  journal("work");
  // The flag is cleared before the callback runs, so a nested work call cannot raise the signal a
  // second time.
  if (std::exchange(r.ready_pending, false) && r.handler && r.handler->on_context_initialized) {
    r.handler->on_context_initialized(r.handler);
  }
  // The queue is read afresh each round, so a close requested from a destroyed callback is still
  // handled in this call.
  while (!r.closing.empty()) {
    const int id = r.closing.front();
    r.closing.pop_front();
    fake_engine::destroy(id);
  }
  // Takes the whole queue first, so a task posted while these run waits for the next call and a
  // task that reposts itself cannot loop here. The clear() is needed because a moved-from deque
  // has no guaranteed content.
  std::deque<cef_task_t*> tasks = std::move(r.tasks);
  r.tasks.clear();
  for (cef_task_t* task : tasks) {
    task->execute(task);
    task->base.release(&task->base);
  }
  if (r.script.on_work) {
    auto work = r.script.on_work;  // the callback may replace the script
    work();
  }
}

// Gives back the handler and the application. Tasks still queued keep their references until
// reset().
void cef_shutdown(void) {
  journal("shutdown");
  fake_engine::release_engine_objects();
}

// Makes a new runner on each call, with one reference for the caller, or returns null if the
// script says so. is_same compares pointers, so the results of two calls count as different
// runners.
cef_task_runner_t* cef_task_runner_get_for_current_thread(void) {
  journal("task_runner");
  if (!record().script.task_runner) return nullptr;
  auto* runner = new fake_engine::TaskRunner{};
  fake_engine::Counted<fake_engine::TaskRunner>::fill(runner->cef.base, sizeof(cef_task_runner_t));
  runner->refs = 1;
  runner->cef.is_same = fake_engine::is_same;
  runner->cef.belongs_to_current_thread = fake_engine::belongs_to_current_thread;
  runner->cef.post_task = fake_engine::post_task;
  ++fake_engine::task_runners;
  return &runner->cef;
}

int mv_window_create(const mv_window_params_t* params, char* error, size_t error_size) {
  auto& r = record();
  journal(std::string("window_create ") + params->label);
  // A scripted error is copied into the caller's buffer, cut to fit by snprintf, and 0 is
  // returned. No window is recorded, though the attempt is already in the journal.
  if (r.script.window_error) {
    std::snprintf(error, error_size, "%s", r.script.window_error->c_str());
    return 0;
  }
  fake_engine::Window w;
  // Ids start at 1, since 0 means failure. Windows stay in the list until reset(), so counting
  // them gives a new id each time.
  w.id = static_cast<int>(r.windows.size()) + 1;
  w.label = params->label;
  w.url = params->url;
  w.title = params->title;
  w.inner_width = params->inner_width;
  w.inner_height = params->inner_height;
  w.min_inner_width = params->min_inner_width;
  w.min_inner_height = params->min_inner_height;
  for (size_t i = 0; i < params->init_script_count; ++i)
    w.scripts.emplace_back(params->init_scripts[i]);
  // Records whether there was an icon and its size, but not its pixels.
  w.has_icon = params->icon_rgba != nullptr;
  w.icon_width = params->icon_width;
  w.icon_height = params->icon_height;
  w.on_load_end = params->on_load_end;
  w.on_destroyed = params->on_destroyed;
  // Passed back untouched as the first argument of both window callbacks.
  w.user = params->user;
  r.windows.push_back(std::move(w));
  return r.windows.back().id;
}

// The result alone tells whether a failure is scripted. The text is optional: a null buffer or
// zero size is skipped, and without a failure the buffer gets an empty string.
int mv_engine_failure(char* text, size_t text_size) {
  const auto& failure = record().script.failure;
  if (text && text_size) std::snprintf(text, text_size, "%s", failure ? failure->c_str() : "");
  return failure ? 1 : 0;
}

// Only queues the id. The destroyed callback comes from the next cef_do_message_loop_work call,
// not from inside this one, and an id that matches no window is dropped there without effect.
void mv_window_close(int window_id) {
  journal("window_close " + std::to_string(window_id));
  record().closing.push_back(window_id);
}

}  // extern "C"
