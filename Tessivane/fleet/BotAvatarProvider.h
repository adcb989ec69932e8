#pragma once

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QQuickImageProvider>
#include <QString>

#include <memory>

namespace tessivane {

// The decoded bot photos, readable from QML's image loading threads.
class BotAvatarImages {
public:
    void set(const QString &botId, const QImage &image);
    QImage get(const QString &botId) const;

private:
    mutable QMutex m_mutex;
    QHash<QString, QImage> m_images;
};

// Serves "image://botavatars/<botId>?rev=<n>" to QML. The revision only makes
// the address change when a photo is replaced, so QML's cache lets it go. With
// "&round" the photo comes filled into a square and cut to a circle.
class BotAvatarProvider final : public QQuickImageProvider {
public:
    static constexpr auto kProviderId = "botavatars";

    explicit BotAvatarProvider(std::shared_ptr<const BotAvatarImages> images);

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

private:
    std::shared_ptr<const BotAvatarImages> m_images;
};

} // namespace tessivane
