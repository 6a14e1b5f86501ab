#include "manager/theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>

#include <array>

namespace tarvel::manager {

namespace {

// Sizes are points for fonts and pixels for everything else.
constexpr const char* STYLE_TEMPLATE = R"(
#ServerManager, #ServerManager QScrollArea, #ServerManager #column { background: %BG%; }
#ServerManager QLabel { background: transparent; }
#ServerManager QFrame[card="true"] { background: %CARD%; }
#ServerManager QPushButton {
  background: %NEUTRAL%; color: %TEXT%; border: 2px solid %NEUTRAL%; padding: 3px 10px; }
#ServerManager QPushButton[primary="true"] { background: %ACCENT%; border-color: %ACCENT%; }
#ServerManager QPushButton:hover { border-color: %HOVER%; }
#ServerManager QPushButton:focus { border-color: %FOCUS%; }
#ServerManager QPushButton:disabled {
  background: %DISABLED_BG%; color: %DISABLED_TEXT%; border-color: %DISABLED_BG%; }
QLabel[tone="muted"] { color: %MUTED%; }
QLabel[tone="ok"] { color: %OK%; }
QLabel[tone="warn"] { color: %WARN%; }
QLabel[tone="error"] { color: %ERROR%; }
QLabel[tone="heading"] { color: %HEADING%; }
QMenu { background: %CARD%; color: %TEXT%; border: 1px solid %NEUTRAL%; }
QMenu::item { padding: 5px 18px; }
QMenu::item:selected { background: %ACCENT%; color: %TEXT%; }
QMenu::item:disabled { color: %MUTED%; }
QMenu::separator { height: 1px; background: %NEUTRAL%; margin: 4px 6px; }
QToolTip { background: %CARD%; color: %TEXT%; border: 1px solid %NEUTRAL%; }
QBalloonTip QLabel { color: #000000; background: transparent; }
QScrollBar:vertical { background: %BG%; width: 12px; margin: 0px; }
QScrollBar::handle:vertical { background: %NEUTRAL%; min-height: 30px; border-radius: 4px; margin: 2px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
QDialog { background: %D_BG%; }
QDialog QLabel { color: %INK%; background: transparent; }
QDialog QLabel[heading="title"] { color: %INK%; font-size: 17pt; font-weight: bold; }
QDialog QLabel[heading="subtitle"] { color: %D_MUTED%; }
QDialog QPushButton {
  background: %PLAIN_BUTTON%; color: %ON_ACCENT%; border: 2px solid %PLAIN_BUTTON%;
  padding: 6px 12px; }
QDialog QPushButton:hover { background: %SURFACE_ACTIVE%; border-color: %HOVER%; }
QDialog QPushButton:pressed { background: %ACCENT_ACTIVE%; }
QDialog QPushButton[primary="true"] {
  background: %D_ACCENT%; border-color: %D_ACCENT%; font-weight: bold; }
QDialog QPushButton[primary="true"]:hover, QDialog QPushButton[primary="true"]:pressed {
  background: %ACCENT_ACTIVE%; border-color: %HOVER%; }
QDialog QPushButton:focus { border-color: %FOCUS%; }
QDialog QPushButton:disabled {
  background: %SURFACE%; color: %D_DISABLED%; border-color: %SURFACE%; }
QDialog QLineEdit, QDialog QPlainTextEdit, QDialog QSpinBox {
  background: %FIELD%; color: %INK%; border: 1px solid %FIELD_BORDER%; padding: 7px;
  selection-background-color: %D_ACCENT%; selection-color: %ON_ACCENT%; }
QDialog QLineEdit:focus, QDialog QPlainTextEdit:focus, QDialog QSpinBox:focus {
  border: 1px solid %D_ACCENT%; }
QDialog QLineEdit:disabled { color: %D_DISABLED%; }
QDialog QComboBox {
  background: %FIELD%; color: %INK%; border: 1px solid %FIELD_BORDER%; padding: 6px; }
QDialog QComboBox:disabled { background: %SURFACE%; color: %D_DISABLED%; }
QDialog QComboBox QAbstractItemView {
  background: %FIELD%; color: %INK%; selection-background-color: %D_ACCENT%;
  selection-color: %ON_ACCENT%; }
QDialog QCheckBox { color: %INK%; padding: 5px 0px; spacing: 8px; }
QDialog QCheckBox:disabled { color: %D_DISABLED%; }
QDialog QCheckBox::indicator {
  width: 14px; height: 14px; background: %FIELD%; border: 2px solid %HOVER%; }
QDialog QCheckBox::indicator:checked { background: %D_ACCENT%; }
QDialog QCheckBox::indicator:focus { border-color: %FOCUS%; }
QDialog QCheckBox::indicator:disabled { border-color: %D_DISABLED%; }
QDialog QTabWidget::pane { border: none; }
QDialog QTabBar::tab { background: %SURFACE%; color: %D_MUTED%; padding: 9px 16px; }
QDialog QTabBar::tab:selected { background: %D_ACCENT%; color: %ON_ACCENT%; }
QDialog QListView, QDialog QTreeView, QDialog QTableView {
  background: %FIELD%; color: %INK%; border: none; selection-background-color: %D_ACCENT%;
  selection-color: %ON_ACCENT%; outline: 0; }
QDialog QHeaderView::section { background: %SURFACE%; color: %D_MUTED%; border: none; padding: 5px; }
)";

// A token in the style template and the colour text that replaces it.
struct Substitution {
    const char* name;
    const char* value;
};

constexpr std::array<Substitution, 26> SUBSTITUTIONS{{
    {"%FOCUS%", frame_colour::FOCUS},
    {"%HOVER%", frame_colour::HOVER},
    {"%BG%", window_colour::BG},
    {"%CARD%", window_colour::CARD},
    {"%TEXT%", window_colour::TEXT},
    {"%MUTED%", window_colour::MUTED},
    {"%ACCENT%", window_colour::ACCENT},
    {"%NEUTRAL%", window_colour::NEUTRAL},
    {"%OK%", window_colour::OK},
    {"%WARN%", window_colour::WARN},
    {"%ERROR%", window_colour::ERROR_RED},
    {"%HEADING%", window_colour::HEADING},
    {"%DISABLED_BG%", window_colour::DISABLED_BG},
    {"%DISABLED_TEXT%", window_colour::DISABLED_TEXT},
    {"%D_BG%", dialog_colour::BG},
    {"%SURFACE%", dialog_colour::SURFACE},
    {"%INK%", dialog_colour::INK},
    {"%D_MUTED%", dialog_colour::MUTED},
    {"%D_ACCENT%", dialog_colour::ACCENT},
    {"%ON_ACCENT%", dialog_colour::ON_ACCENT},
    {"%ACCENT_ACTIVE%", dialog_colour::ACCENT_ACTIVE},
    {"%SURFACE_ACTIVE%", dialog_colour::SURFACE_ACTIVE},
    {"%FIELD%", dialog_colour::FIELD},
    {"%PLAIN_BUTTON%", dialog_colour::PLAIN_BUTTON},
    {"%FIELD_BORDER%", dialog_colour::FIELD_BORDER},
    {"%D_DISABLED%", dialog_colour::DISABLED_TEXT},
}};

// The words that begin the text of a dialog's main action.
constexpr std::array<const char*, 7> PRIMARY_PREFIXES{"save", "opslaan",   "ok",      "add folder",
                                                      "ja /", "send test", "testmail"};

// Colours for what the style draws from the palette and the sheet does not cover. It mixes both
// sets: input fields (Base, Text) take dialog colours, while windows, buttons and tooltips take
// window colours.
QPalette palette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(window_colour::BG));
    p.setColor(QPalette::WindowText, QColor(window_colour::TEXT));
    p.setColor(QPalette::Base, QColor(dialog_colour::FIELD));
    p.setColor(QPalette::AlternateBase, QColor(window_colour::CARD));
    p.setColor(QPalette::Text, QColor(dialog_colour::INK));
    p.setColor(QPalette::Button, QColor(window_colour::NEUTRAL));
    p.setColor(QPalette::ButtonText, QColor(window_colour::TEXT));
    p.setColor(QPalette::Highlight, QColor(window_colour::ACCENT));
    p.setColor(QPalette::HighlightedText, QColor(dialog_colour::ON_ACCENT));
    p.setColor(QPalette::ToolTipBase, QColor(window_colour::CARD));
    p.setColor(QPalette::ToolTipText, QColor(window_colour::TEXT));
    p.setColor(QPalette::PlaceholderText, QColor(window_colour::MUTED));
    // setColor without a group writes the active, inactive and disabled groups alike, so these
    // three lines must come after the general ones or they would be overwritten. Text, for
    // instance, ends as INK when active or inactive and as the dialog's DISABLED_TEXT when
    // disabled.
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(window_colour::DISABLED_TEXT));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(dialog_colour::DISABLED_TEXT));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(dialog_colour::DISABLED_TEXT));
    return p;
}

}  // namespace

// Picks the first installed family in order of preference and keeps it for the life of the
// process, so the font database is searched once and a font installed later is not noticed. The
// first call needs an existing QApplication.
QString font_family() {
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const char* candidate : {"Segoe UI", "Noto Sans", "DejaVu Sans"}) {
            if (installed.contains(QString::fromLatin1(candidate), Qt::CaseInsensitive)) {
                return QString::fromLatin1(candidate);
            }
        }
        // Returned even when it is not installed either; Qt then substitutes a font of its own
        // choice.
        return QStringLiteral("DejaVu Sans");
    }();
    return family;
}

QFont ui_font(int point_size, bool bold) {
    QFont font(font_family(), point_size);
    font.setBold(bold);
    return font;
}

QString style_sheet() {
    QString sheet = QString::fromLatin1(STYLE_TEMPLATE);
    // Replaces all occurrences of a token, so a colour used in several rules needs one row in the
    // table.
    for (const auto& [name, value] : SUBSTITUTIONS) {
        sheet.replace(QString::fromLatin1(name), QString::fromLatin1(value));
    }
    return sheet;
}

// Call once the application object exists. The style goes first, as the base on which the palette
// and the sheet are laid; the sheet has the last word where it names a colour that the palette
// also sets.
void apply_theme(QApplication& app) {
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setFont(ui_font(10));
    app.setPalette(palette());
    app.setStyleSheet(style_sheet());
}

// Decides by the start of the text, ignoring case and the ampersands that mark keyboard shortcuts:
// "&Save changes" becomes "save changes" and matches "save", while "Cancel" matches nothing. Any
// longer word with such a beginning matches as well, and an empty text never does. A button text
// in another language needs its own prefix in the list.
bool is_primary_text(const QString& text) {
    const QString lowered = text.toLower().remove(QLatin1Char('&'));
    for (const char* prefix : PRIMARY_PREFIXES) {
        if (lowered.startsWith(QString::fromLatin1(prefix))) {
            return true;
        }
    }
    return false;
}

// Run after the window's buttons have been created and given their text; it reaches nested
// children too, but a button added or renamed later keeps its old look until the next call.
// Repeated calls are harmless.
void theme(QWidget& window) {
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        const bool primary = is_primary_text(button->text());
        // An unset property reads as false, so an ordinary button is left alone. The text
        // overrules a value set earlier: a button marked primary whose text has no listed prefix
        // loses the mark.
        if (button->property("primary").toBool() != primary) {
            button->setProperty("primary", primary);
            // Qt does not re-evaluate property selectors when a dynamic property changes, so
            // without this pair the button would keep the colours of its former state.
            button->style()->unpolish(button);
            button->style()->polish(button);
        }
        button->setCursor(Qt::PointingHandCursor);
    }
}

}  // namespace tarvel::manager
