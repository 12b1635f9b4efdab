/*
 * Builds a problem report on a background queue, then asks on the main queue whether to upload it
 * or keep it on the Desktop. An upload posts the archive as the request body, with the note, name
 * and versions in percent-encoded headers. A reply other than HTTP 200 leads to the Desktop path,
 * so the archive file is deleted only after a confirmed upload or a finished move.
 */
#include "tools/app/windows/AppReport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QUrl>
#include <cstdlib>
#include <filesystem>

#include "platform/Queue.h"
#include "tools/app/Host.h"
#include "tools/app/Report.h"
#include "tools/app/Updates.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/Style.h"

#ifndef MAROVEK_REPORT_URL
#define MAROVEK_REPORT_URL "https://marovek.example/api/marovek/report"
#endif

namespace marovek::app {

namespace fs = std::filesystem;

namespace {

void trustCertFile(QNetworkRequest& request) {
  // OpenSSL's own clients trust the certificates of the file named by SSL_CERT_FILE besides the
  // system's; Qt reads only the system's, so the file's are added here. Verification stays on.
  const char* file = std::getenv("SSL_CERT_FILE");
  // An unset and an empty variable both leave the request with its default settings.
  if (!file || !*file) return;
  QList<QSslCertificate> extra = QSslCertificate::fromPath(QString::fromLocal8Bit(file), QSsl::Pem);
  if (extra.isEmpty()) return;
  QSslConfiguration tls = request.sslConfiguration();
  // Setting the list replaces the old one, so the system's certificates are put in again beside
  // the file's.
  tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
  request.setSslConfiguration(tls);
}

}  // namespace

std::string& AppReport::endpoint() {
  static std::string url = MAROVEK_REPORT_URL;
  return url;
}

std::string AppReport::desktop() {
  return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
}

// Returns a reference to the stored function, so assigning to it changes how later reports are
// shown.
std::function<void(const std::string&)>& AppReport::reveal() {
  static std::function<void(const std::string&)> show = [](const std::string& path) {
    // The file manager selects it when it offers the interface; else the Desktop opens.
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes a list of file URIs and a startup id, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString()} << QString();
    // The call blocks its thread for at most three seconds; an error or a timeout then opens the
    // Desktop folder instead.
    QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (answer.type() != QDBusMessage::ReplyMessage)
      QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(desktop())));
  };
  return show;
}

QString AppReport::percent(const QString& text) {
  QString out;
  // Works on whole code points, so a character outside the basic plane is judged once and not as
  // two surrogates.
  for (char32_t c : text.toUcs4()) {
    // Combining marks are not letters to Qt, so they are kept by category; otherwise a decomposed
    // accent would be escaped while its base letter passed.
    QChar::Category cat = QChar::category(c);
    bool keep = QChar::isLetterOrNumber(c) || cat == QChar::Mark_NonSpacing ||
                cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing;
    QString one = QString::fromUcs4(&c, 1);
    if (keep) {
      out += one;
      continue;
    }
    // The first percent sign is literal and %1 takes two hex digits: a space becomes %20 and a
    // line feed %0A. The percent sign itself becomes %25, so escapes stay distinct from typed
    // text. The cast keeps bytes above 0x7F from turning negative.
    for (char b : one.toUtf8()) out += QString("%%1").arg(uint8_t(b), 2, 16, QChar('0')).toUpper();
  }
  return out;
}

void AppReport::makeReport() {
  Report::Config config{Host::defaultHome(), Updates::bundle(),
                        Host::logPath(Host::defaultHome())};
  // The configuration is captured by value because this function returns before the build runs.
  // The result goes back to the main queue, where the alerts must run.
  Queue::global().async([config] {
    std::variant<Report::Built, Report::Failed> made = Report::make(config);
    Queue::main().async([made = std::move(made)] {
      if (auto* b = std::get_if<Report::Built>(&made)) {
        sendReport(b->archive, b->name, b->summary);
        return;
      }
      runAlert({"Couldn't make the report", qs(std::get<Report::Failed>(made).text), {"OK"}});
    });
  });
}

void AppReport::sendReport(const std::string& archive, const std::string& name,
                           const std::string& system) {
  QString note;
  int answer = runAlert({"Send report to MAROVEK?",
                         QString::fromUtf8("It has the helper log, Serato log, versions and "
                                           "settings \u2014 no passwords."),
                         {"Send", "Save to Desktop"},
                         "What happened? (optional)",
                         &note});
  // Only index 0 sends; -1, when no button was chosen, also takes the saving path.
  if (answer != 0) {
    saveReport(archive, name, false);
    return;
  }
  QFile file(QString::fromStdString(archive));
  if (!file.open(QIODevice::ReadOnly)) {
    saveReport(archive, name, false);
    return;
  }
  QByteArray body = file.readAll();
  // One manager serves all uploads and is never deleted, so it outlives the replies that depend on
  // it.
  static QNetworkAccessManager* net = new QNetworkAccessManager();
  QNetworkRequest request(QUrl(QString::fromStdString(endpoint())));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/zip");
  auto header = [&request](const char* field, const QString& value) {
    // A null value would leave the header out: an empty note is sent, empty.
    QByteArray bytes = percent(value).toUtf8();
    request.setRawHeader(field, bytes.isNull() ? QByteArray("") : bytes);
  };
  header("X-MAROVEK-Version", qs(Updates::installedVersion(Updates::bundle())));
  header("X-MAROVEK-System", qs(system));
  header("X-MAROVEK-Note", note);
  header("X-MAROVEK-File", qs(name));
  request.setTransferTimeout(30000);
  trustCertFile(request);
  QNetworkReply* reply = net->post(request, body);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, archive, name] {
    // With no HTTP answer, as after a timeout or a failed connection, the attribute is empty and
    // reads as 0, which counts as a failure.
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Deletion is deferred because the reply is still emitting the signal that runs this code.
    reply->deleteLater();
    if (status == 200) {
      std::error_code ec;
      fs::remove(archive, ec);
      Report::removeFolder(archive);
      runAlert({"Report sent", "Thank you! MAROVEK will look into it.", {"OK"}});
    } else {
      saveReport(archive, name, true);
    }
  });
}

void AppReport::saveReport(const std::string& archive, const std::string& name, bool failed) {
  std::string target = desktop() + "/" + name + ".zip";
  std::error_code ec;
  fs::create_directories(desktop(), ec);
  fs::remove(target, ec);
  fs::rename(archive, target, ec);
  // Only the rename's result counts here, since it overwrites the code left by the two calls
  // before it.
  bool saved = !ec;
  if (!saved) {  // another file system: copy, then remove
    saved = fs::copy_file(archive, target, fs::copy_options::overwrite_existing, ec);
    // A failure to remove the original is ignored: the copy is already on the Desktop.
    if (saved) fs::remove(archive, ec);
  }
  if (!saved) {
    // The archive stays where it was made; nothing on the Desktop to show.
    runAlert({"Couldn't make the report", qs("Couldn't write to " + desktop() + "."), {"OK"}});
    return;
  }
  Report::removeFolder(archive);
  // Shown before the alert, which blocks until it is dismissed.
  if (reveal()) reveal()(target);
  runAlert({failed ? "Couldn't send the report \u2014 saved to your Desktop"
                   : "Report saved to your Desktop",
            QString::fromUtf8("Send \u201c") + qs(name) +
                QString::fromUtf8(".zip\u201d to the MAROVEK team. It has the helper log, "
                                  "versions and settings \u2014 no passwords."),
            {"OK"}});
}

}  // namespace marovek::app
