/*
 * A Qt 5 widgets host of the quorvel library: a video area (a native child
 * widget whose X window the library draws into), a play/pause button, a
 * seek slider that follows the play time and seeks when clicked or dragged,
 * a volume slider, an "Open" dialog, files dropped onto the window, full
 * screen on a double-click of the picture, and a status line.
 *
 *   qt_player [--report] [--at X,Y] [FILE]
 *
 * --report prints the video window and the controls' screen geometry and
 * every status line on standard output, for scripts that drive the window;
 * --at places the window at a screen position.
 *
 * Build: examples/CMakeLists.txt (against the installed package), or the
 * project's own tree when Qt 5's development files are present.
 */
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <unistd.h>

#include <quorvel.h>

namespace {

bool g_report = false;

const char *StateText(uint32_t state) {
    switch (state) {
        case QUORVEL_STATE_IDLE: return "idle";
        case QUORVEL_STATE_PLAYING: return "playing";
        case QUORVEL_STATE_PAUSED: return "paused";
        case QUORVEL_STATE_STOPPED: return "stopped";
        default: return "no player";
    }
}

const char *StatusText(int32_t code) {
    switch (code) {
        case QUORVEL_STATUS_FIRST_PICTURE: return "first picture";
        case QUORVEL_STATUS_FIRST_AUDIO: return "first audio";
        case QUORVEL_STATUS_BUFFERING: return "buffering";
        case QUORVEL_STATUS_BUFFERED: return "buffered";
        case QUORVEL_STATUS_STOPPED: return "stopped";
        default: return "status";
    }
}

QString TimeText(int64_t us) {
    const long long s = us > 0 ? us / 1000000 : 0;
    return QString::asprintf("%lld:%02lld", s / 60, s % 60);
}

// The surface the library draws into: a native X window that Qt never
// paints. A double-click on it is reported to the host.
class VideoWidget : public QWidget {
public:
    explicit VideoWidget(QWidget *parent) : QWidget(parent) {
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        setAttribute(Qt::WA_PaintOnScreen);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        setMinimumSize(160, 90);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    std::function<void()> onDoubleClick;
    QPaintEngine *paintEngine() const override { return nullptr; }

protected:
    void paintEvent(QPaintEvent *) override {}
    void mouseDoubleClickEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton && onDoubleClick) {
            onDoubleClick();
        }
    }
};

// A slider that jumps to where it is clicked and follows a drag, asking
// for a seek at each step.
class SeekSlider : public QSlider {
public:
    explicit SeekSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent) {}
    std::function<void(int)> onSeek;
    bool dragging() const { return dragging_; }

protected:
    void mousePressEvent(QMouseEvent *event) override {
        if (event->button() != Qt::LeftButton) {
            QSlider::mousePressEvent(event);
            return;
        }
        dragging_ = true;
        MoveTo(event->pos().x());
    }
    void mouseMoveEvent(QMouseEvent *event) override {
        if (dragging_) {
            MoveTo(event->pos().x());
        }
    }
    void mouseReleaseEvent(QMouseEvent *event) override {
        if (dragging_ && event->button() == Qt::LeftButton) {
            MoveTo(event->pos().x());
            dragging_ = false;
        }
    }

private:
    void MoveTo(int x) {
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
        const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
        const int span = groove.width() - handle.width();
        const int value = QStyle::sliderValueFromPosition(minimum(), maximum(),
                                                          x - groove.x() - handle.width() / 2, span > 0 ? span : 1);
        setValue(value);
        if (onSeek) {
            onSeek(value);
        }
    }
    bool dragging_ = false;
};

class PlayerWindow : public QWidget {
public:
    explicit PlayerWindow(const QString &file) : pendingFile_(file) {
        setWindowTitle("quorvel Qt player");
        resize(640, 480);
        setAcceptDrops(true);
        auto *box = new QVBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        video_ = new VideoWidget(this);
        video_->onDoubleClick = [this] { isFullScreen() ? showNormal() : showFullScreen(); };
        box->addWidget(video_, 1);

        controls_ = new QWidget(this);
        auto *row = new QHBoxLayout(controls_);
        row->setContentsMargins(4, 4, 4, 4);
        auto *open = new QPushButton("Open", controls_);
        playButton_ = new QPushButton("Play", controls_);
        seek_ = new SeekSlider(controls_);
        seek_->setRange(0, 1000);
        timeLabel_ = new QLabel("0:00 / 0:00", controls_);
        volume_ = new QSlider(Qt::Horizontal, controls_);
        volume_->setRange(0, 200);
        volume_->setValue(100);
        volume_->setFixedWidth(100);
        row->addWidget(open);
        row->addWidget(playButton_);
        row->addWidget(seek_, 1);
        row->addWidget(timeLabel_);
        row->addWidget(volume_);
        box->addWidget(controls_);
        status_ = new QLabel("starting", this);
        status_->setContentsMargins(6, 0, 0, 4);
        box->addWidget(status_);

        connect(open, &QPushButton::clicked, this, [this] {
            const QString path = QFileDialog::getOpenFileName(this, "Open media");
            if (!path.isEmpty()) {
                OpenAndPlay(path);
            }
        });
        connect(playButton_, &QPushButton::clicked, this, [this] { TogglePlay(); });
        seek_->onSeek = [this](int ms) { SeekTo(ms); };
        connect(volume_, &QSlider::valueChanged, this, [this](int value) {
            if (player_ != nullptr) {
                Quorvel_SetVolTimes(player_, value / 100.0);
            }
        });
        auto *tick = new QTimer(this);
        connect(tick, &QTimer::timeout, this, [this] { Tick(); });
        tick->start(100);
    }

    ~PlayerWindow() override { ClosePlayer(); }

    void ClosePlayer() {
        if (player_ != nullptr) {
            Quorvel_Close(player_);
            player_ = nullptr;
        }
    }

    // Once the window is on screen: the player on the video widget's window.
    void StartPlayer() {
        if (player_ != nullptr) {
            return;
        }
        const QuorvelWindow window = static_cast<QuorvelWindow>(video_->winId());
        // The library talks to the X server on a connection of its own: the
        // window must exist there before it is handed the id.
        QGuiApplication::sync();
        player_ = Quorvel_Create(window);
        if (player_ == nullptr) {
            SetStatus("no player: Quorvel_Create failed");
            return;
        }
        Quorvel_SetStatusCallback(player_, &PlayerWindow::OnStatus, this);
        SetStatus("ready: open a file or drop one here");
        if (!pendingFile_.isEmpty()) {
            const QString path = pendingFile_;
            pendingFile_.clear();
            OpenAndPlay(path);
        }
        QTimer::singleShot(0, this, [this] { ReportLayout(); });
    }

protected:
    void showEvent(QShowEvent *event) override {
        QWidget::showEvent(event);
        if (!started_) {
            started_ = true;
            QTimer::singleShot(0, this, [this] { StartPlayer(); });
        }
    }
    void changeEvent(QEvent *event) override {
        if (event->type() == QEvent::WindowStateChange) {
            controls_->setVisible(!isFullScreen());
            status_->setVisible(!isFullScreen());
        }
        QWidget::changeEvent(event);
    }
    void closeEvent(QCloseEvent *event) override {
        ClosePlayer();
        event->accept();
    }
    void dragEnterEvent(QDragEnterEvent *event) override {
        if (event->mimeData()->hasUrls()) {
            event->acceptProposedAction();
        }
    }
    void dragMoveEvent(QDragMoveEvent *event) override {
        if (event->mimeData()->hasUrls()) {
            event->acceptProposedAction();
        }
    }
    void dropEvent(QDropEvent *event) override {
        const QList<QUrl> urls = event->mimeData()->urls();
        if (!urls.isEmpty() && urls.first().isLocalFile()) {
            event->acceptProposedAction();
            const QString path = urls.first().toLocalFile();
            // After the drop's own exchange with the source is done.
            QTimer::singleShot(0, this, [this, path] { OpenAndPlay(path); });
        }
    }

private:
    // Runs on an engine thread (or inside a call): the code goes to the GUI
    // thread through its event queue.
    static void OnStatus(int32_t code, void *data, void *user) {
        if (code == QUORVEL_STATUS_VIDEO_PACKET || code == QUORVEL_STATUS_VIDEO_CONFIG) {
            return;
        }
        const int32_t error = (code == QUORVEL_STATUS_STOPPED && data != nullptr) ? *static_cast<int32_t *>(data) : 0;
        auto *self = static_cast<PlayerWindow *>(user);
        QMetaObject::invokeMethod(self, [self, code, error] {
            QString text = QString::asprintf("status %d (%s)", code, StatusText(code));
            if (code == QUORVEL_STATUS_STOPPED) {
                text += QString::asprintf(", result 0x%08x", static_cast<unsigned>(error));
            }
            self->SetStatus(text);
            self->UpdatePlayButton();
        }, Qt::QueuedConnection);
    }

    void SetStatus(const QString &text) {
        status_->setText(text);
        if (g_report) {
            std::printf("status %s\n", text.toUtf8().constData());
            std::fflush(stdout);
        }
    }

    void ShowResult(const char *call, ErrorCode result) {
        if (result == 0) {
            SetStatus(QString::asprintf("%s: ok, %s", call, StateText(Quorvel_GetStatus(player_))));
        } else {
            SetStatus(QString::asprintf("%s failed: 0x%08x (kind %u)", call, static_cast<unsigned>(result),
                                        static_cast<unsigned>(QUORVEL_ERROR_KIND(result))));
        }
    }

    void UpdatePlayButton() {
        playButton_->setText(Quorvel_GetStatus(player_) == QUORVEL_STATE_PLAYING ? "Pause" : "Play");
    }

    void OpenAndPlay(const QString &path) {
        if (player_ == nullptr) {
            pendingFile_ = path;
            return;
        }
        const uint32_t state = Quorvel_GetStatus(player_);
        if (state == QUORVEL_STATE_PLAYING || state == QUORVEL_STATE_PAUSED) {
            Quorvel_Stop(player_);
        }
        ErrorCode result = Quorvel_OpenFile(player_, path.toUtf8().constData());
        if (result != 0) {
            ShowResult("open", result);
            return;
        }
        setWindowTitle(QFileInfo(path).fileName() + " - quorvel Qt player");
        const int64_t duration = Quorvel_GetDuration(player_);
        seek_->setRange(0, duration > 0 ? static_cast<int>(duration / 1000) : 1000);
        seek_->setValue(0);
        Quorvel_SetVolTimes(player_, volume_->value() / 100.0);
        result = Quorvel_Play(player_);
        ShowResult("play", result);
        UpdatePlayButton();
    }

    void TogglePlay() {
        if (player_ == nullptr) {
            return;
        }
        if (Quorvel_GetStatus(player_) == QUORVEL_STATE_PLAYING) {
            ShowResult("pause", Quorvel_Pause(player_));
        } else {
            ShowResult("play", Quorvel_Play(player_));
        }
        UpdatePlayButton();
    }

    void SeekTo(int ms) {
        if (player_ == nullptr) {
            return;
        }
        const ErrorCode result = Quorvel_Seek(player_, static_cast<int64_t>(ms) * 1000);
        if (result != 0) {
            ShowResult("seek", result);
        }
    }

    // The slider and the time follow the play position.
    void Tick() {
        if (player_ == nullptr) {
            return;
        }
        const int64_t now = Quorvel_GetPlayTime(player_);
        if (!seek_->dragging()) {
            seek_->setValue(static_cast<int>(now / 1000));
        }
        timeLabel_->setText(TimeText(now) + " / " + TimeText(Quorvel_GetDuration(player_)));
        UpdatePlayButton();
    }

    static void Report(const char *name, QWidget *widget) {
        const QPoint at = widget->mapToGlobal(QPoint(0, 0));
        std::printf("%s %d %d %d %d\n", name, at.x(), at.y(), widget->width(), widget->height());
    }

    void ReportLayout() {
        if (!g_report) {
            return;
        }
        std::printf("window 0x%lx\n", static_cast<unsigned long>(video_->winId()));
        Report("video", video_);
        Report("play", playButton_);
        Report("seek", seek_);
        Report("volume", volume_);
        std::fflush(stdout);
    }

    PlayerCtx *player_ = nullptr;
    VideoWidget *video_ = nullptr;
    QWidget *controls_ = nullptr;
    QPushButton *playButton_ = nullptr;
    SeekSlider *seek_ = nullptr;
    QSlider *volume_ = nullptr;
    QLabel *timeLabel_ = nullptr;
    QLabel *status_ = nullptr;
    QString pendingFile_;
    bool started_ = false;
};

// SIGTERM and SIGINT close the window, and with it the player: the handler
// writes to a pipe that the GUI thread watches.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    (void)!write(g_signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char **argv) {
    // The library draws into X11 windows.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QString file;
    int atX = -1, atY = -1;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--report") {
            g_report = true;
        } else if (args[i] == "--at" && i + 1 < args.size()) {
            const QStringList xy = args[++i].split(',');
            bool okX = false, okY = false;
            if (xy.size() == 2) {
                atX = xy[0].toInt(&okX);
                atY = xy[1].toInt(&okY);
            }
            if (!okX || !okY || atX < 0 || atY < 0) {
                std::fprintf(stderr, "qt_player: --at takes X,Y\n");
                return 2;
            }
        } else if (file.isEmpty() && !args[i].startsWith('-')) {
            file = args[i];
        } else {
            std::fprintf(stderr, "usage: %s [--report] [--at X,Y] [FILE]\n", argv[0]);
            return 2;
        }
    }
    // Set before the library starts SDL, which then leaves them alone.
    if (pipe(g_signalPipe) != 0) {
        return 1;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    PlayerWindow window(file);
    QSocketNotifier quit(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quit, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        (void)!read(g_signalPipe[0], &byte, 1);
        window.close();
        app.quit();
    });
    if (atX >= 0) {
        window.move(atX, atY);
    }
    window.show();
    const int result = app.exec();
    window.ClosePlayer();
    return result;
}
