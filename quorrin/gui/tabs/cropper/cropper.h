#pragma once

#include "quorrin/gui/shell/tab_page.h"
#include "quorrin/gui/tabs/cropper/crop_canvas.h"

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorrin {

class PathPicker;

// The Cropper tab: steps through the images of one folder and writes the shared crop rectangle of
// each, under a suffixed name, next to its source.
class CropperTab : public TabPage {
    Q_OBJECT
public:
    static constexpr auto DEFAULT_SUFFIX = "_cropped";

    explicit CropperTab(SettingsStore &store, QWidget *parent = nullptr);

    void load_organizer_image(const QString &file) override;
    // Puts the folder into the folder field (which fires the field's own change handling), then
    // lists it.
    void load_organizer_folder(const QString &folder) override;
    // Lists the folder field's folder again.
    void load_folder();

    CropCanvas *canvas() const { return m_canvas; }
    QStringList images() const { return m_images; }
    int current_index() const { return m_index; }
    QString status_text() const;

    // Navigation; nothing with an empty list, no wrap-around at the ends.
    void show_first();
    void show_previous();
    void show_next();
    void show_last();
    // Writes the canvas's image cut to its rectangle; returns the path written, or nothing when no
    // image is loaded or the current file could not be decoded ("Could not read {file name}" stays
    // in the status). Failures are not caught here.
    std::optional<QString> crop_current();

    // The output path for a source under the suffix and file-handling mode (first free name with
    // "_2", "_3", ... unless the mode is "Overwrite").
    static QString output_path_for(const QString &source, const QString &suffix, const QString &mode);

private:
    void list_folder();
    void show_index(int index);
    void save_section();
    void store_crop(int x, int y, int width, int height, bool save);
    std::optional<QRect> stored_crop() const;
    QString suffix() const;

    PathPicker *m_folder = nullptr;
    QLineEdit *m_suffix = nullptr;
    QCheckBox *m_keep = nullptr;
    QComboBox *m_mode = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_crop = nullptr; // enabled only while a decoded picture of the folder is on show
    CropCanvas *m_canvas = nullptr;

    QStringList m_images;
    int m_index = 0;
};

} // namespace quorrin
