/*
 * Runs the host list as a small state machine. PickerItems turns a discovery table into rows,
 * PickerUpdate applies one message to the model, and PickerView draws the result. The selection is
 * an index into the whole list; the current page is not stored but derived from it as selected /
 * PerPage(), so update and view must use the same page size. Enter stores the chosen address in
 * the model, which also switches the view to a closing message.
 */
#include "cli/listen/picker.h"

#include <algorithm>

#include "cli/listen/panes/styles.h"

namespace qel::listen {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr int kTitleLines = 2;       // the title and a blank line
constexpr int kPaginationLines = 2;  // the page dots and a blank line

}  // namespace

std::vector<PickerItem> PickerItems(const discovery::ServiceTable& services) {
  std::vector<PickerItem> items;
  for (const auto& [key, service] : services) {
    auto best = service.BestAddress();
    // A service without a best address offers nothing to connect to, so it gets no row.
    if (!best) continue;
    items.push_back({service.Hostname, best->String(), service.Port});
  }
  return items;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  // A colon in the host marks an IPv6 address: "fe80::1" with port 80 becomes "[fe80::1]:80",
  // keeping the port separable.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The default height of 14 leaves 10 rows. The minimum of 1 also protects the divisions by the
// page size in update and view.
int PickerModel::PerPage() const { return std::max(1, height - kTitleLines - kPaginationLines); }

bool PickerUpdate(PickerModel& m, const PickerMsg& msg) {
  return std::visit(
      Overloaded{
          [&](const PickerServicesMsg& s) {
            m.items = s.items;
            // A new list may be shorter, so the index is pulled back into range; an empty list
            // gives 0. The position is kept, not the host that stood there.
            m.selected = std::clamp(m.selected, 0, std::max(0, static_cast<int>(m.items.size()) - 1));
            return false;
          },
          [&](const PickerSizeMsg& s) {
            m.width = s.width;
            return false;
          },
          [&](const PickerKeyMsg& k) {
            const int n = static_cast<int>(m.items.size());
            const int page = m.PerPage();
            if (k.key == "enter") {
              // On an empty list enter still ends the picker, with choice left empty and quitting
              // false.
              if (m.selected >= 0 && m.selected < n) {
                m.choice = JoinHostPort(m.items[static_cast<size_t>(m.selected)].host,
                                        m.items[static_cast<size_t>(m.selected)].port);
              }
              m.done = true;
              return true;
            }
            if (k.key == "q" || k.key == "ctrl+c") {
              m.quitting = true;
              m.done = true;
              return true;
            }
            if (n == 0) return false;
            if (k.key == "down" || k.key == "j") {
              m.selected = std::min(m.selected + 1, n - 1);
            } else if (k.key == "up" || k.key == "k") {
              m.selected = std::max(m.selected - 1, 0);
            } else if (k.key == "right" || k.key == "l" || k.key == "pgdown" || k.key == "f") {
              // Jumps to the first row of the next page: with 23 items and 10 per page, 7 goes to
              // 10, and 21 would go to 30 but stops at 22.
              m.selected = std::min((m.selected / page + 1) * page, n - 1);
            } else if (k.key == "left" || k.key == "h" || k.key == "pgup" || k.key == "b") {
              // Goes to the first row of the previous page, so 25 becomes 10; on the first page
              // the negative result becomes 0.
              m.selected = std::max((m.selected / page - 1) * page, 0);
            } else if (k.key == "home" || k.key == "g") {
              m.selected = 0;
            } else if (k.key == "end" || k.key == "G") {
              m.selected = n - 1;
            }
            return false;
          },
      },
      msg);
}

Block PickerView(const PickerModel& m) {
  if (!m.choice.empty()) {
    BoxStyle message;
    message.margin_top = 1;
    message.margin_bottom = 2;
    message.margin_left = 4;
    return Render("Connecting to " + m.choice + ".", message);
  }
  std::vector<Block> parts;
  parts.push_back(Block{{Line{}}});  // the line break before the list
  BoxStyle title;
  title.margin_left = 2;
  parts.push_back(Render("Select a host to connect to", title));
  parts.push_back(Block{{Line{}}});
  const int n = static_cast<int>(m.items.size());
  const int page = m.PerPage();
  if (n == 0) {
    BoxStyle empty;
    empty.pad_left = 2;
    parts.push_back(Render(Text("No items.", MutedStyle()), empty));
  } else {
    // Rounds down to the page's first row: selection 13 with 10 per page draws rows 10 to 19, or
    // fewer at the list's end.
    const int first = (m.selected / page) * page;
    for (int i = first; i < std::min(n, first + page); ++i) {
      const PickerItem& item = m.items[static_cast<size_t>(i)];
      const std::string text = std::to_string(i + 1) + ". " + item.name + ":" + std::to_string(item.port);
      BoxStyle row;
      if (i == m.selected) {
        // Two columns of padding plus "> " match the four columns of the other rows, so the text
        // stays aligned.
        row.pad_left = 2;
        parts.push_back(Render(Text("> " + text, Style{.fg = kPickerSelectedColor}), row));
      } else {
        row.pad_left = 4;
        parts.push_back(Render(text, row));
      }
    }
    // Division rounded up: 23 items at 10 per page make 3 pages.
    const int pages = (n + page - 1) / page;
    if (pages > 1) {
      std::string dots;
      for (int p = 0; p < pages; ++p) dots += p == m.selected / page ? "•" : "○";
      BoxStyle pagination;
      pagination.pad_left = 4;
      parts.push_back(Block{{Line{}}});
      parts.push_back(Render(dots, pagination));
    }
  }
  return JoinVertical(parts);
}

}  // namespace qel::listen
