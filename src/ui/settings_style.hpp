// The look of the settings window's building blocks: one style sheet over the content frame, in
// the theme's colours and fonts.
#pragma once

#include <QString>

#include "ui/theme.hpp"

namespace corvane::ui {

/// The style sheet of the settings window's building blocks in `appearance`: the form, its
/// cards, fields, check boxes, combo boxes, buttons (by role and by name) and the footer.
QString settings_style_sheet(const UiTheme& theme, Appearance appearance);

}  // namespace corvane::ui
