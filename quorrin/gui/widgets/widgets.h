#pragma once

// The widget kit every tab is built from: buttons that find their own icon, a labelled path field,
// label-and-field pairs, a read-only log pane, a self-closing centred message, an aspect-preserving image loader and
// the spacing constants. Everything here runs on the GUI thread only.

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QTextEdit>
#include <QTextLayout>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <utility>

class QAbstractButton;
class QBoxLayout;
class QDialog;
class QGridLayout;
class QLineEdit;
class QPushButton;

namespace quorrin {

class LogPanel;

// Spacing of every tab's main layouts, of the tab bar and inside PathPicker.
inline constexpr int UI_SPACING = 11;
// Vertical spacing of label/field grids and the spacing inside a label-plus-field pair.
inline constexpr int LABEL_FIELD_SPACING = 5;
// Icon size on ordinary and icon-only buttons.
inline constexpr int BUTTON_ICON_SIZE = 25;
// Put in front of a button's text when it shows an icon, to separate icon and text.
inline constexpr auto ICON_TEXT_PADDING = "  ";

// The icon a button text asks for when no icon name is given: case-insensitive substring tests in a
// fixed order (so "Download" gets play through "load", and "Reset crop" gets revert, not crop).
// Empty when no rule matches.
QString guess_icon_name(const QString &text);

// The 25 px icon file "<name>.png", or an empty string when the name is empty or no such file exists.
QString icon_file(const QString &icon_name);

// A push button with the text and a pointing-hand cursor. Its icon is icon_name's when given, else
// the one guess_icon_name finds in the text; an empty icon_name means "no icon".
QPushButton *make_button(const QString &text, const std::optional<QString> &icon_name = std::nullopt,
                         QWidget *parent = nullptr);

// Sets the icon "<icon_name>.png" at 25 x 25 px and puts ICON_TEXT_PADDING in front of the text
// (never twice). When the name is empty or the file is missing the button is left exactly as it was,
// including an icon set earlier. Call it again whenever the button is relabelled. Returns whether an
// icon was set.
bool apply_button_icon(QAbstractButton *button, const QString &icon_name);

// An icon-only button named "IconButton", size x size px. Without an icon file, "up" and "down" fall
// back to the style's standard arrows; other names stay blank.
QPushButton *make_icon_button(const QString &icon_name, const QString &tooltip = {}, int size = 30,
                              QWidget *parent = nullptr);

// A compact button named "ThinButton", 26 px high, with an 18 px icon when the file exists. No text
// padding and no guessing.
QPushButton *make_thin_button(const QString &text, const QString &icon_name = {}, QWidget *parent = nullptr);

// Label and field as one unit: the label gets text, both get tooltip (so hovering either explains the
// field), and the label is the field's buddy (its mnemonic and accessible name lead to the field).
// field keeps its parent; the label is created with the same parent.
QLabel *make_field_label(const QString &text, QWidget *field, const QString &tooltip);

// A grid for label-above-field pairs: no margins, UI_SPACING between columns, LABEL_FIELD_SPACING
// between a label and its field.
QGridLayout *make_pair_grid();
// Adds a pair to column of grid: the label in row 0, the field in row 1. Returns the label.
QLabel *add_labelled(QGridLayout *grid, int column, const QString &label, QWidget *field, const QString &tooltip);
// A row holding label then field, LABEL_FIELD_SPACING apart.
QBoxLayout *labelled_row(const QString &label, QWidget *field, const QString &tooltip);

// A word-wrapped label that measures its text once. While a page is laid out, Qt's layouts ask a
// wrapped label for its size hints and for its height at the same few widths again and again (well
// over a hundred questions on the Settings page), and QLabel shapes its whole text anew for each
// answer. This label shapes plain text once into a QTextLayout, breaks it into lines for each width
// asked, and gives the sizes QLabel gives (the same arithmetic on the same lines). Labels that are
// not plain wrapped text (rich text, selectable text, a mnemonic, an indent) are measured by QLabel.
class WrappedLabel : public QLabel {
public:
    explicit WrappedLabel(const QString &text = {}, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent *event) override;

private:
    // Everything the sizes depend on besides the font and the style (whose changes arrive as events).
    struct Basis {
        QString text;
        int margin = 0;
        int indent = -1;
        bool word_wrap = true;
        QMargins contents;
        QSize minimum;
        int maximum_width = 0;
        bool operator==(const Basis &) const = default;
    };
    struct Measured {
        int width = -1;
        int height = 0;
    };
    Basis basis() const;
    void refresh() const; // drops what was measured when the basis changed
    bool measures_itself() const;
    QSize size_for_width(int width) const; // QLabel's size for a width, -1 for its preferred width
    QSize text_size(int line_width) const; // the text's bounding size in lines of line_width

    mutable Basis m_basis;
    mutable std::unique_ptr<QTextLayout> m_layout;          // the shaped text; empty until first measured
    mutable std::optional<std::pair<QSize, QSize>> m_hints; // size hint, minimum size hint
    mutable std::array<Measured, 4> m_heights{};            // newest first
};

// Shows message in a frameless, non-modal dialog centred over parent's window and closes it after
// duration_ms. The caller continues at once; input to the window is never blocked. The dialog
// deletes itself when it closes; it is returned for callers that want to close it early.
QDialog *show_timed_message(QWidget *parent, const QString &message, int duration_ms = 3000);

// File dialogs of the kit go through here so that tests can answer them in advance instead of
// showing a native dialog (an empty answer means the user cancelled).
class FileDialog {
public:
    enum class Kind { ExistingDirectory, OpenFile, SaveFile };
    struct Request {
        Kind kind;
        QString caption;
        QString dir;
        QString filter;
    };

    static QString get_existing_directory(QWidget *parent, const QString &caption, const QString &dir);
    static QString get_open_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                      const QString &filter = {});
    static QString get_save_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                      const QString &filter = {});

    // Tests: the next dialog returns answer at once; every request is remembered in last_request.
    static void set_next_answer(const QString &answer);
    static std::optional<Request> last_request();
    static void reset_for_testing();
};

// Yes/No questions of the kit go through here for the same reason: tests answer them in advance
// (the default button is No, so a stray Enter never confirms a deletion or an overwrite).
class Question {
public:
    struct Asked {
        QString title;
        QString text;
    };

    // True when the user chose Yes.
    static bool ask_yes_no(QWidget *parent, const QString &title, const QString &text);

    // Tests: the next question returns answer at once; every question is remembered in last_asked.
    static void set_next_answer(bool yes);
    static std::optional<Asked> last_asked();
    static void reset_for_testing();
};

// A label, a path field and a "Browse..." button in one row. Tabs connect to edit()'s textChanged or
// editingFinished signals.
class PathPicker : public QWidget {
    Q_OBJECT
public:
    enum class Mode { File, Folder };

    explicit PathPicker(const QString &label, Mode mode = Mode::File, QWidget *parent = nullptr);

    QLabel *label() const { return m_label; }
    QLineEdit *edit() const { return m_edit; }
    QPushButton *button() const { return m_button; }
    Mode mode() const { return m_mode; }
    // Switches between file and folder browsing; the label and the text stay as they are.
    void set_mode(Mode mode) { m_mode = mode; }

    // The field's text without surrounding white space and without leading or trailing double quotes,
    // so that a path pasted in quotes works.
    QString text() const;
    // Sets the field's text as given (the field's change signals fire).
    void setText(const QString &value);
    // One tooltip for the picker, its label, its field and its button. Hides QWidget::setToolTip so
    // that calls through a PathPicker reach all four; calls through a QWidget pointer set only the
    // picker's own.
    void setToolTip(const QString &text);

    // Where browse() starts: the current text when it names something that exists, else the user's
    // home folder.
    QString browse_start() const;

public Q_SLOTS:
    // Opens the folder or file dialog ("Select folder" / "Select file") and puts the chosen path into
    // the field, which fires the field's change signals. Cancelling changes nothing.
    void browse();

private:
    Mode m_mode;
    QLabel *m_label;
    QLineEdit *m_edit;
    QPushButton *m_button;
};

// A read-only text pane (at least 140 px high) that keeps its newest line in view.
class LogPanel : public QTextEdit {
    Q_OBJECT
public:
    explicit LogPanel(QWidget *parent = nullptr);

public Q_SLOTS:
    // Appends text as a new paragraph and scrolls to the bottom.
    void append_line(const QString &text);
};

// ---- Running a tab's work: shared texts and checks.

// What a stop button reads while a stop request waits for the job to end (ffmpeg is being ended and
// the run's files removed); the button is disabled meanwhile.
inline constexpr auto STOPPING_TEXT = u"Stopping\u2026";
// The status of a run that ended because the user pressed Stop.
inline constexpr auto STOPPED_TEXT = u"Stopped";

// Relabels button to STOPPING_TEXT (keeping its icon) and disables it. Whoever releases the busy lock
// enables it again; the tab restores its own text.
void show_stopping(QAbstractButton *button);

// Makes edit accept whole numbers only while the user types (digits, blanks around them, and a
// leading minus when allow_negative), so "640px" or "1,280" cannot be typed and stored wrongly. Text
// set by the program (setText) is not checked.
void set_whole_number_field(QLineEdit *edit, bool allow_negative = false);

// Shows a start refused by a pre-check (InputChecks, quorrin/engine/core/input_checks.h): the problem
// as the status and "ERROR: " + problem in the log, one plain line each; either may be null.
void show_refusal(QLabel *status, LogPanel *log, const QString &problem);

// The image at path scaled (up or down, smoothly) to fit inside width x height with its aspect ratio
// kept; an empty pixmap when the file cannot be read.
QPixmap load_pixmap_fit(const QString &path, int width, int height);

} // namespace quorrin
