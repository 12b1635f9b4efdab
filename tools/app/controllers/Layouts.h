// Rebuilding a part of a view: its old rows leave the layout at once and are deleted later,
// so a click being handled inside one of them ends first.
#pragma once

class QLayout;

namespace marovek::app {

void clearLayout(QLayout* layout);

}  // namespace marovek::app
