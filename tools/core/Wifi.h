#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"

namespace marovek {

// The supervisor of the Wi-Fi children (the Bridge and the Link). So far it holds the Link's
// last report for the status reply and the converters of the children's dictionaries; the
// children themselves come with the phone work. Main queue only.
class Wifi {
 public:
  // The Link's last state report.
  std::vector<JS> devicesState;  // objects
  std::vector<std::string> addressesState;
  bool connectedState = false;
  bool stopping = false;

  bool connected() const { return connectedState; }
  const std::vector<JS>& devices() const { return devicesState; }
  const std::vector<std::string>& addresses() const { return addressesState; }

  // For shutdown: no child is restarted afterwards.
  void stop();

  // A value as a child sent it, with every object's keys sorted ascending.
  static JS toJS(const JS& value);
  // The listed keys first, in the list's order (absent ones skipped), then the remaining keys
  // ascending; values converted by toJS.
  static JS toJSOrdered(const JS::Object& dict, const std::vector<std::string_view>& keys);
  // A list of note candidates as objects with "note" and "p" first; an empty array for
  // anything that is not a list of objects.
  static JS toJSTop(const JS* value);
};

}  // namespace marovek
