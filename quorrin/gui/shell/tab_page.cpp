/*
 * Gives tab pages their default behaviour and their way to the window around them. Requests come
 * in through accept_route, which passes the path to one of the load hooks; these are empty here,
 * so a page overrides those it needs. Calls going out look up the window afresh and, without one,
 * do nothing or return false.
 */
#include "quorrin/gui/shell/tab_page.h"

#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/widgets/widgets.h"

using namespace Qt::StringLiterals;

namespace quorrin {

// The store is kept by reference and must outlive the page.
TabPage::TabPage(SettingsStore &store, QWidget *parent) : QWidget(parent), m_store(store) {}

void TabPage::load_organizer_folder(const QString &) {}
void TabPage::load_organizer_image(const QString &) {}
void TabPage::load_organizer_video(const QString &) {}
void TabPage::on_activated() {}

bool TabPage::accept_route(const RouteRequest &request)
{
    switch (request.kind) {
    case RouteRequest::Kind::Folder:
        load_organizer_folder(request.path);
        return true;
    case RouteRequest::Kind::Image:
        load_organizer_image(request.path);
        return true;
    case RouteRequest::Kind::Video:
        load_organizer_video(request.path);
        return true;
    // No load hook exists for merging clips, so a page that wants these requests has to override
    // accept_route itself.
    case RouteRequest::Kind::MergeClips:
        break;
    }
    return false;
}

PathPicker *TabPage::folder_picker() const
{
    return findChild<PathPicker *>(u"folder"_s);
}

MainWindow *TabPage::main_window() const
{
    return main_window_of(this);
}

void TabPage::set_app_busy(bool busy, QAbstractButton *stop_button)
{
    if (MainWindow *window = main_window())
        window->set_app_busy(busy, stop_button);
}

void TabPage::activate_tab(const QString &tab_id)
{
    if (MainWindow *window = main_window())
        window->activate_tab(tab_id);
}

void TabPage::send_organizer_selection(const QString &action, const QString &path, const QString &kind)
{
    if (MainWindow *window = main_window())
        window->send_organizer_selection(action, path, kind);
}

bool TabPage::route_to(const QString &tab_id, const RouteRequest &request)
{
    MainWindow *window = main_window();
    return window && window->route_to(tab_id, request);
}

} // namespace quorrin
