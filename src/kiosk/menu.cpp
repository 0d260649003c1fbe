// The device-button menu: four screens driven by four button commands.
//
//   screen    | menu_toggle        | menu_next / menu_prev        | menu_select
//   main      | open the menu      | nothing                      | nothing
//   menu      | close it           | move the highlight (wraps)   | record the item; "History"
//             |                    |                              | and "Settings" open a view
//   history   | back to main       | move the row (10, wraps)     | last action "History"
//   settings  | back to main       | the other row (2)            | row 1 switches the consent
//             |                    |                              | prompt; "settings_select"
//
// Every movement and every toggle clears the last action. A command that does nothing stamps
// nothing and publishes nothing.
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "kiosk/kiosk.h"

namespace tolvex::kiosk {

namespace {

constexpr int64_t kHistoryRows = 10;
constexpr int64_t kSettingsRows = 2;

// The remainder of a by a positive n, never negative.
int64_t Mod(int64_t a, int64_t n) { return ((a % n) + n) % n; }

enum class Command { kToggle, kNext, kPrev, kSelect };

}  // namespace

const std::vector<std::string> defaultMenuItems = {
    "New Visit", "CPT Codes", "EHR Export", "Transcript", "Sleep", "Devices", "History", "Settings",
};

Menu newMenu() {
  Menu m;
  m.Items = defaultMenuItems;
  return m;
}

bool Broker::applyMenuCommand(std::string_view command) {
  std::string_view word = base::TrimSpace(command);
  Command cmd;
  if (word == "menu_toggle") {
    cmd = Command::kToggle;
  } else if (word == "menu_next") {
    cmd = Command::kNext;
  } else if (word == "menu_prev") {
    cmd = Command::kPrev;
  } else if (word == "menu_select") {
    cmd = Command::kSelect;
  } else {
    return false;
  }

  std::lock_guard lock(mu_);
  const int64_t t = now();  // stamps the change (read under the lock, so stamps keep order)
  // The items are the default ones, set once by the constructor; every cursor moves by Mod
  // within its rows, so each one is always a valid row.
  Menu& m = snap_.Menu;
  const int64_t n = int64_t(m.Items.size());

  if (m.View.empty() && !m.Open) {  // the main screen: only the toggle does something
    if (cmd != Command::kToggle) return false;
    m.Open = true;
    m.LastAction.clear();
  } else if (cmd == Command::kToggle) {  // from the menu or a view: the closed main screen
    m.View.clear();
    m.Open = false;
    m.LastAction.clear();
  } else if (cmd == Command::kNext || cmd == Command::kPrev) {
    // The screen's cursor moves and wraps; with two settings rows, back equals forward.
    const bool history = m.View == "history", settings = m.View == "settings";
    int64_t& cursor = history ? m.HistoryIndex : settings ? m.SettingsIndex : m.Index;
    const int64_t rows = history ? kHistoryRows : settings ? kSettingsRows : n;
    cursor = Mod(cursor + (cmd == Command::kNext ? 1 : -1), rows);
    m.LastAction.clear();
  } else if (m.View == "history") {
    m.LastAction = "History";
  } else if (m.View == "settings") {
    if (m.SettingsIndex == 1) {
      Consent& c = snap_.Consent;
      c.AskConsent = !c.AskConsent;
      if (!c.AskConsent) {
        c.State = "idle";
        c.Text.clear();
      }
      c.UpdatedMs = t;
    }
    m.LastAction = "settings_select";
  } else {  // the open menu: the highlighted item is chosen
    const std::string& label = m.Items[size_t(m.Index)];
    m.LastAction = label;
    if (label == "History") {
      m.View = "history";
      m.Open = false;
      m.HistoryIndex = 0;
    } else if (label == "Settings") {
      m.View = "settings";
      m.Open = false;
      m.SettingsIndex = 0;
    }
  }

  m.UpdatedMs = t;
  snap_.UpdatedMs = t;
  return true;
}

void Broker::HandleControl(const std::string& device, std::string_view payload) {
  auto bad = [&](std::string_view err) {
    if (opt_.log != nullptr) {
      opt_.log->Warn("bad kiosk control", {{"device", device}, {"payload", payload}, {"err", err}});
    }
  };
  auto parsed = base::Parse(payload);
  if (!parsed) return bad(parsed.error().message());
  const base::Json& j = *parsed;
  if (j.is_null()) return;  // no object at all: no command
  if (!j.is_object()) return bad("control message is not a JSON object");
  auto it = j.find("type");
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) return bad("control message \"type\" is not a string");
  if (applyMenuCommand(it->get_ref<const std::string&>())) publish();
}

}  // namespace tolvex::kiosk
