/*
 * Plays a desktop shell without a real screen: windows, menus and dialogs are records in memory,
 * and a thread of its own stands for the main thread. Work reaches that thread through one
 * first-in, first-out job queue, filled by `post`, `on_main_wait` and the dialog answers. One
 * mutex guards the shared state, and handlers are copied under it but called after it is released,
 * so that they can call the shell again. Tests script failures, answers and script results
 * beforehand, act as the user through the `user_` methods, and then read what was recorded. Many
 * events are posted rather than delivered at once, so a test calls `settle` before it looks at
 * them.
 */
#include "desktop/shell/fake.hpp"

#include <algorithm>

namespace desktop::shell {

namespace {

std::string no_fake_window(const std::string& label) {
  return "no window labelled " + label;
}

}  // namespace

// Returns only once the thread has stored its id. `on_main_thread` reads that id without the lock,
// which relies on it being written before anyone else can hold the shell and never changing
// afterwards.
FakeShell::FakeShell(Config config) : config_(std::move(config)) {
  main_ = std::thread([this] { run_main(); });
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return main_id_ != std::thread::id(); });
}

// Must run on another thread than the main one, which can't join itself. `stopping_` ends the loop
// after the job in progress, even if more are queued.
FakeShell::~FakeShell() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  main_.join();
  // Jobs never run end here, off the lock: an awaiter's hop learns that the
  // shell stopped.
  std::lock_guard<std::mutex> lock(mutex_);
  // `dropped` is declared before the lock and so is destroyed after it is released: a job's
  // captures may call the shell as they go, and would block on a mutex still held.
  dropped.swap(jobs_);
  pending_.clear();
}

// Runs the jobs one at a time, in the order queued. It goes on after `quit`, so that a test can
// still reach the main thread; only the destructor ends it.
void FakeShell::run_main() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    main_id_ = std::this_thread::get_id();
  }
  changed_.notify_all();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs off the lock, so it can post further jobs.
    job();
    // Frees the job's captures now, not when the next job arrives.
    job = nullptr;
    changed_.notify_all();
  }
}

// False after a quit or during destruction; the job is then dropped without running.
bool FakeShell::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

bool FakeShell::on_main_thread() const {
  return std::this_thread::get_id() == main_id_;
}

// Runs `fn` on the main thread and returns when it is done. `fn` may capture the caller's locals
// by reference, since the caller waits here.
void FakeShell::on_main_wait(std::function<void()> fn) {
  // Queueing from the main thread would wait forever, as the queue can't move on until the current
  // job ends.
  if (on_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto ran = done.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Test jobs run after a quit too: the test still looks at the windows.
    jobs_.push_back([&] {
      fn();
      done.set_value();
    });
  }
  wake_.notify_all();
  ran.wait();
}

// Call it from a thread other than the main one, where the wait would run inline and leave the
// queue untouched. Each pass queues an empty job behind the others, so everything queued earlier
// has run when it returns. The limit of 1000 passes ends the wait when jobs keep posting new ones.
void FakeShell::settle() {
  // Jobs posted by jobs run after them: wait until a pass finds none left.
  for (int i = 0; i < 1000; ++i) {
    on_main_wait([] {});
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.empty()) return;
  }
}

// Opens the configured windows and then announces `ready`, all within one turn of the main thread.
// The focus events that `open` posts therefore arrive after the `ready` handler has returned.
void FakeShell::start() {
  on_main_wait([this] {
    for (const auto& spec : config_.windows) {
      auto opened = open(spec);
      velmo_core::expect(opened.ok(), "the configured windows open");
    }
    RunHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run_events_.push_back(RunEvent::ready);
      handler = run_handler_;
    }
    if (handler) handler(RunEvent::ready);
  });
}

void FakeShell::on_command(CommandHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_handler_ = std::move(handler);
}
void FakeShell::on_window(WindowHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_handler_ = std::move(handler);
}
void FakeShell::on_run(RunHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  run_handler_ = std::move(handler);
}
void FakeShell::on_new_window(NewWindowHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  new_window_handler_ = std::move(handler);
}

void FakeShell::on_menu(MenuHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  menu_handler_ = std::move(handler);
}

namespace {

// A bar or submenu in the making: the entry it becomes.
struct FakeMenuNode final : MenuNode {
  // Filled while the menu is built, then moved into the parent's entries or the window's bar.
  FakeShell::MenuEntry entry;
};

}  // namespace

// None means there is no such window, while false means it is open but hidden. Minimising doesn't
// change the answer.
std::optional<bool> FakeShell::visible(const std::string& label) const {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  const Window* w = find(label);
  if (!w) return std::nullopt;
  return w->visible;
}

velmo_core::Result<std::unique_ptr<MenuNode>, std::string> FakeShell::new_menu_bar() {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  // A failure set by `fail_menu_bar` is used up by the first bar asked for; the next one succeeds.
  if (menu_failure_) {
    std::string sentence = std::move(*menu_failure_);
    menu_failure_.reset();
    return velmo_core::err(std::move(sentence));
  }
  return std::unique_ptr<MenuNode>(std::make_unique<FakeMenuNode>());
}

velmo_core::Result<std::unique_ptr<MenuNode>, std::string> FakeShell::new_submenu(
    const std::string& label, bool enabled) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto node = std::make_unique<FakeMenuNode>();
  node->entry.submenu = true;
  node->entry.item.label = label;
  node->entry.item.enabled = enabled;
  std::lock_guard<std::mutex> lock(mutex_);
  // Submenus are counted when made and items when added. `add_submenu` doesn't count again, and a
  // bar itself isn't counted.
  ++menu_entries_made_;
  return std::unique_ptr<MenuNode>(std::move(node));
}

// `parent` must be a node made by this class, since the cast isn't checked at run time; the same
// holds for the other menu methods. An accelerator that names no key is refused for ordinary items
// only, before anything is added.
velmo_core::Result<void, std::string> FakeShell::add_menu_item(MenuNode& parent,
                                                               const MenuItem& item) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  if (item.kind == MenuItem::Kind::item && !item.accelerator.empty() &&
      !accelerator_of(item.accelerator)) {
    return velmo_core::err("the accelerator " + item.accelerator + " names no key");
  }
  MenuEntry entry;
  entry.item = item;
  static_cast<FakeMenuNode&>(parent).entry.entries.push_back(std::move(entry));
  std::lock_guard<std::mutex> lock(mutex_);
  ++menu_entries_made_;
  return {};
}

// Takes the submenu with the entries it has now. Its node is gone after the call, so fill it
// before adding it.
velmo_core::Result<void, std::string> FakeShell::add_submenu(MenuNode& parent,
                                                             std::unique_ptr<MenuNode> submenu) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  auto& sub = static_cast<FakeMenuNode&>(*submenu);
  static_cast<FakeMenuNode&>(parent).entry.entries.push_back(std::move(sub.entry));
  return {};
}

// Replaces the window's whole bar, and counts the change both for the window and for the shell.
// Without such a window the bar is discarded and nothing is counted.
velmo_core::Result<void, std::string> FakeShell::set_menu_bar(const std::string& label,
                                                              std::unique_ptr<MenuNode> bar) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  Window* w = find(label);
  if (!w) return velmo_core::err(no_fake_window(label));
  w->menu_bar = std::move(static_cast<FakeMenuNode&>(*bar).entry.entries);
  ++w->bars_set;
  ++bars_set_;
  return {};
}

void FakeShell::fail_menu_bar(std::string sentence) {
  std::lock_guard<std::mutex> lock(mutex_);
  menu_failure_ = std::move(sentence);
}

// Returns without waiting for the handler, unlike the other `user_` methods. The handler is looked
// up when the job runs, so one registered in between is the one called.
void FakeShell::user_menu(const std::string& id) {
  post([this, id] {
    MenuHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = menu_handler_;
    }
    if (handler) handler(id);
  });
}

int FakeShell::bars_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bars_set_;
}

std::size_t FakeShell::menu_entries_made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return menu_entries_made_;
}

// The caller holds `mutex_`, and keeps it for as long as it uses the pointer, since `destroy`
// erases the entry.
FakeShell::Window* FakeShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}
const FakeShell::Window* FakeShell::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// Call without the lock, which it takes itself. The event is recorded before the handler runs and
// also when there is none, so a handler that reads `window_events` finds its own event there.
void FakeShell::deliver_window(const std::string& label, WindowEvent event) {
  WindowHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_events_.emplace_back(label, event);
    handler = window_handler_;
  }
  if (handler) handler(label, event);
}

velmo_core::Result<void, std::string> FakeShell::open(const WindowSpec& spec) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  bool focus_it = false;
  std::string lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failure set by `fail_open` comes before the other checks and is used up, so a second try
    // with the same label can succeed.
    if (auto it = open_failures_.find(spec.label); it != open_failures_.end()) {
      std::string sentence = it->second;
      open_failures_.erase(it);
      return velmo_core::err(std::move(sentence));
    }
    if (spec.label.empty()) return velmo_core::err(std::string("a window needs a label"));
    if (windows_.count(spec.label)) {
      return velmo_core::err("a window labelled " + spec.label + " is open already");
    }
    Window w;
    w.spec = spec;
    w.visible = spec.visible;
    w.background = spec.background;
    // Only a window that opens visible takes the focus; a hidden one leaves it where it was. If
    // "a" has the focus and "b" opens visible, `lost` becomes "a", and the job below delivers
    // `focus_lost` for "a" and then `focus_gained` for "b".
    if (spec.visible) {
      for (auto& [l, other] : windows_) {
        if (other.focused) lost = l;
        other.focused = false;
      }
      w.focused = true;
      focus_it = true;
    }
    windows_.emplace(spec.label, std::move(w));
    // Keeps the order of opening, which `labels` returns.
    order_.push_back(spec.label);
  }
  if (focus_it) {
    // As a window manager would: after the call, on the loop.
    std::string label = spec.label;
    post([this, lost, label] {
      if (!lost.empty()) deliver_window(lost, WindowEvent::focus_lost);
      deliver_window(label, WindowEvent::focus_gained);
    });
  }
  return {};
}

// Makes the window visible but gives it no focus and sends no event; `focus` does both.
velmo_core::Result<void, std::string> FakeShell::show(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  Window* w = find(label);
  if (!w) return velmo_core::err(no_fake_window(label));
  w->visible = true;
  return {};
}

// The focus passes to no other window, so after hiding the focused one none has it.
velmo_core::Result<void, std::string> FakeShell::hide(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Window* w = find(label);
    if (!w) return velmo_core::err(no_fake_window(label));
    w->visible = false;
    lost = w->focused;
    w->focused = false;
  }
  if (lost) post([this, label] { deliver_window(label, WindowEvent::focus_lost); });
  return {};
}

velmo_core::Result<void, std::string> FakeShell::unminimise(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  Window* w = find(label);
  if (!w) return velmo_core::err(no_fake_window(label));
  w->minimised = false;
  return {};
}

velmo_core::Result<void, std::string> FakeShell::focus(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::string lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Window* w = find(label);
    if (!w) return velmo_core::err(no_fake_window(label));
    // Already focused means no change and no events. It also ensures that `lost` below never names
    // the window being focused.
    if (w->focused) return {};
    for (auto& [l, other] : windows_) {
      if (other.focused) lost = l;
      other.focused = false;
    }
    // Focusing also brings back a hidden or minimised window.
    w->focused = true;
    w->visible = true;
    w->minimised = false;
  }
  post([this, lost, label] {
    if (!lost.empty()) deliver_window(lost, WindowEvent::focus_lost);
    deliver_window(label, WindowEvent::focus_gained);
  });
  return {};
}

// Call without the lock. The entry goes before the event, so a handler finds the window no longer
// there. A label already gone sends nothing, which keeps `destroyed` to one event for each opened
// window.
void FakeShell::destroy(const std::string& label) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!windows_.erase(label)) return;
    order_.erase(std::remove(order_.begin(), order_.end(), label), order_.end());
  }
  deliver_window(label, WindowEvent::destroyed);
}

// Success means that the window was there and its closing is queued; it is still open when this
// returns.
velmo_core::Result<void, std::string> FakeShell::close(const std::string& label) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!find(label)) return velmo_core::err(no_fake_window(label));
  }
  post([this, label] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked up again because the window may have gone since the call: of two closes in a row,
      // both succeed but the second finds nothing to do here.
      if (!find(label)) return;
    }
    deliver_window(label, WindowEvent::close_requested);
    destroy(label);
  });
  return {};
}

velmo_core::Result<void, std::string> FakeShell::set_title(const std::string& label,
                                                           const std::string& title) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  Window* w = find(label);
  if (!w) return velmo_core::err(no_fake_window(label));
  w->spec.title = title;
  return {};
}

velmo_core::Result<void, std::string> FakeShell::set_background(const std::string& label,
                                                                Colour colour) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  Window* w = find(label);
  if (!w) return velmo_core::err(no_fake_window(label));
  w->background = colour;
  return {};
}

bool FakeShell::exists(const std::string& label) const {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  return find(label) != nullptr;
}

std::vector<std::string> FakeShell::labels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_;
}

// Records the script instead of running it and answers with the next scripted result, or null when
// none is left. A missing window gives an error, records nothing and leaves the scripted results
// for later calls.
void FakeShell::call(const std::string& label, std::string_view body, const Json& value,
                     ScriptDone done) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  ScriptResult result = Json(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!find(label)) {
      result = velmo_core::err(no_fake_window(label));
    } else {
      scripts_.push_back(Script{label, std::string(body), value});
      if (!script_results_.empty()) {
        result = std::move(script_results_.front());
        script_results_.pop_front();
      }
    }
  }
  if (done) {
    // Posted even though the result is known, so `done` runs only after `call` has returned, and
    // not at all after a quit.
    post([done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }
}

// Pairs answers with dialogs, oldest first, until one of the two queues is empty, so answers and
// open dialogs are never both left waiting. Two answers scripted in advance go to the next two
// dialogs, and a third dialog stays open. The caller holds `mutex_`, which is why jobs are pushed
// directly: `post` would lock it again.
void FakeShell::next_answer_locked() {
  // Scripted answers go to the oldest open dialogs, on the loop.
  while (!answers_.empty() && !pending_.empty()) {
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    // `shown` is an index into the list of dialogs shown, which only grows, so it stays valid. The
    // dialog counts as answered from here on, before its callback has run.
    shown_[p.shown].answered = true;
    jobs_.push_back([p = std::move(p), a = std::move(a)]() mutable {
      if (p.message_done) {
        auto* d = std::get_if<DialogAnswer>(&a);
        // An answer of the wrong kind for the dialog turns into a default one, so the callback
        // still runs.
        p.message_done(d ? *d : DialogAnswer{});
      } else if (p.file_done) {
        auto* f = std::get_if<FileAnswer>(&a);
        p.file_done(f ? *f : FileAnswer{});
      }
    });
  }
  wake_.notify_all();
}

// The dialog is recorded first and then queued for an answer, so one scripted earlier is used at
// once. Even then `done` runs as a later job, never inside this call.
void FakeShell::message(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  shown_.push_back(Shown{dialog, false});
  pending_.push_back(Pending{shown_.size() - 1, std::move(done), nullptr});
  next_answer_locked();
}

void FakeShell::choose_file(const FileDialog& dialog, std::function<void(FileAnswer)> done) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::lock_guard<std::mutex> lock(mutex_);
  shown_.push_back(Shown{dialog, false});
  pending_.push_back(Pending{shown_.size() - 1, nullptr, std::move(done)});
  next_answer_locked();
}

Theme FakeShell::theme() {
  std::lock_guard<std::mutex> lock(mutex_);
  return theme_;
}

// Only the first quit counts: later calls return before they record anything or change the status.
void FakeShell::quit(int status) {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  RunHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    run_events_.push_back(RunEvent::exit_requested);
    handler = run_handler_;
  }
  // The handler runs before `ended_` is set, so `post` still accepts its jobs, but they are
  // dropped below with the rest of the queue.
  if (handler) handler(RunEvent::exit_requested);
  // Declared outside the block so that the dropped jobs are destroyed after the lock is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    quit_status_ = status;
    // The loop ends: what was posted and not run never runs.
    dropped.swap(jobs_);
  }
  // Wakes `wait_quit`.
  changed_.notify_all();
}

// Counts the attempt and calls the hook from `on_restart`, then returns its failure sentence every
// time, so callers go through their failure path.
std::string FakeShell::restart() {
  velmo_core::expect(on_main_thread(), "the shell is touched on its main thread");
  std::function<void()> look;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++restarts_;
    look = on_restart_;
  }
  if (look) look();
  return "a fake shell doesn't start again";
}

void FakeShell::on_restart(std::function<void()> look) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_restart_ = std::move(look);
}

std::optional<std::filesystem::path> FakeShell::resource_dir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resource_dir_;
}
std::optional<std::filesystem::path> FakeShell::app_data_dir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_data_dir_;
}
std::optional<std::filesystem::path> FakeShell::documents_dir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_dir_;
}
std::optional<std::filesystem::path> FakeShell::home_dir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return home_dir_;
}

void FakeShell::set_theme(Theme theme) {
  std::lock_guard<std::mutex> lock(mutex_);
  theme_ = theme;
}
void FakeShell::set_resource_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  resource_dir_ = std::move(dir);
}
void FakeShell::set_app_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_data_dir_ = std::move(dir);
}
void FakeShell::set_documents_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  documents_dir_ = std::move(dir);
}
void FakeShell::set_home_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  home_dir_ = std::move(dir);
}

// Holds one failure for each label: a second call before the window is opened replaces the first
// sentence.
void FakeShell::fail_open(const std::string& label, std::string sentence) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_failures_[label] = std::move(sentence);
}

// Can be called before or after the dialogs appear: answers go to those already open, and the rest
// wait for later ones.
void FakeShell::script_answers(std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& a : answers) answers_.push_back(std::move(a));
  next_answer_locked();
}

// Answers the oldest open dialog, or returns false and keeps nothing when none is open. The
// callback is only queued when this returns.
bool FakeShell::answer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) return false;
  answers_.push_front(std::move(answer));
  next_answer_locked();
  return true;
}

// The results are handed out in the order `call` is made, whichever window it names.
void FakeShell::script_results(std::vector<ScriptResult> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& r : results) script_results_.push_back(std::move(r));
}

// Waits for the focus to change, but the focus events are posted and may come after this returns.
void FakeShell::user_focus(const std::string& label) {
  on_main_wait([&] { (void)focus(label); });
}

// Unlike `close`, this delivers both events before it returns, and does nothing when there is no
// such window.
void FakeShell::user_close(const std::string& label) {
  on_main_wait([&] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!find(label)) return;
    }
    deliver_window(label, WindowEvent::close_requested);
    destroy(label);
  });
}

// The window stays visible in the record and loses the focus, which no other window gains.
// `focus_lost` is sent only if it had the focus.
void FakeShell::user_minimise(const std::string& label) {
  on_main_wait([&] {
    bool lost = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Window* w = find(label);
      if (!w) return;
      w->minimised = true;
      lost = w->focused;
      w->focused = false;
    }
    if (lost) deliver_window(label, WindowEvent::focus_lost);
  });
}

std::string FakeShell::unknown_command(const std::string& name) {
  // The qualifier is needed: the bare name would find this member and call itself without end.
  return shell::unknown_command(name);
}

std::string FakeShell::refused_sender() {
  return shell::refused_sender();
}

// Returns when the handler has returned, which may be before the future is ready, since a handler
// can keep the reply and answer later. The promise is shared so that it lives until then.
std::future<Outcome> FakeShell::invoke(const std::string& label, const std::string& name, Json args,
                                       bool from_main_frame) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  on_main_wait([&] {
    Reply reply([promise](Outcome o) { promise->set_value(std::move(o)); });
    CommandHandler handler;
    bool allowed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Window* w = find(label);
      // Commands are taken only from the main frame of an open window of the studio kind. Any
      // other sender is refused before the handler sees the command.
      allowed = w && w->spec.kind == WindowSpec::Kind::studio && from_main_frame;
      handler = command_handler_;
    }
    if (!allowed) {
      reply.fail(refused_sender());
      return;
    }
    Command command{label, name, std::move(args)};
    // No handler, or one that returns false, means that nobody knows the command.
    if (!handler || !handler(command, reply)) reply.fail(unknown_command(name));
  });
  return future;
}

void FakeShell::user_new_window(const std::string& label, const std::string& url) {
  on_main_wait([&] {
    NewWindowHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = new_window_handler_;
    }
    if (handler) handler(label, url);
  });
}

void FakeShell::terminate() {
  on_main_wait([this] { quit(0); });
}

// Gives a copy, which later changes to the window don't reach.
std::optional<FakeShell::Window> FakeShell::window(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Window* w = find(label);
  if (!w) return std::nullopt;
  return *w;
}

std::vector<FakeShell::Script> FakeShell::scripts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scripts_;
}

std::vector<FakeShell::Script> FakeShell::scripts(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Script> out;
  for (const auto& s : scripts_) {
    if (s.label == label) out.push_back(s);
  }
  return out;
}

// Picks out the values sent with the `dispatch` script; `emitted` does the same for `emit`.
// Neither takes the lock, because `scripts` does and the mutex can't be locked twice by one
// thread.
std::vector<Json> FakeShell::events(const std::string& label) const {
  std::vector<Json> out;
  for (const auto& s : scripts(label)) {
    if (s.body == shell::scripts::dispatch) out.push_back(s.value);
  }
  return out;
}

std::vector<Json> FakeShell::emitted(const std::string& label) const {
  std::vector<Json> out;
  for (const auto& s : scripts(label)) {
    if (s.body == shell::scripts::emit) out.push_back(s.value);
  }
  return out;
}

std::vector<FakeShell::Shown> FakeShell::dialogs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

// Counts the dialogs still without an answer; one whose callback is queued no longer counts.
std::size_t FakeShell::open_dialogs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

std::vector<std::pair<std::string, WindowEvent>> FakeShell::window_events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_events_;
}

std::vector<RunEvent> FakeShell::run_events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_events_;
}

std::optional<int> FakeShell::quit_status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_status_;
}

// Returns as soon as a status is there, at once if the quit came earlier, and none if the time
// runs out first.
std::optional<int> FakeShell::wait_quit(std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, within, [this] { return quit_status_.has_value(); });
  return quit_status_;
}

int FakeShell::restarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
}

}  // namespace desktop::shell
