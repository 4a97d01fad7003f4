// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

// The bytes of the file at `path`; null when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A fresh temporary directory, made the working directory for the life of the object, for code
// that reads and writes its files by relative names. Given a subdirectory, the working directory
// lies that far below the temporary root, so that a test can tell that nothing was written
// outside it.
class WorkingDirectory
{
public:
    // Relative path of each file, with its bytes.
    using Contents = QMap<QString, QByteArray>;

    explicit WorkingDirectory(const QString &subdirectory = QString())
        : m_previous(QDir::currentPath())
        , m_subdirectory(subdirectory)
        , m_path(subdirectory.isEmpty() ? m_root.path() : m_root.filePath(subdirectory))
    {
        QDir().mkpath(m_path);
        QDir::setCurrent(m_path);
    }
    ~WorkingDirectory()
    {
        QDir::setCurrent(m_previous);
        // A directory a test made read-only could not be emptied otherwise.
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;

    bool isValid() const { return m_root.isValid(); }
    QString path() const { return m_path; }
    // The temporary root that holds the working directory.
    QString outside() const { return m_root.path(); }
    QString filePath(const QString &name) const { return QDir(m_path).filePath(name); }

    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(filePath(name));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    // The file's bytes; null when it cannot be read.
    QByteArray read(const QString &name) const { return readFile(filePath(name)); }
    bool exists(const QString &name) const { return QFileInfo::exists(filePath(name)); }

    // Every file below the working directory, relative paths sorted.
    QStringList files() const
    {
        QStringList found;
        listFiles(QDir(m_path), QString(), found);
        found.sort();
        return found;
    }
    // Every directory below the working directory, relative paths sorted.
    QStringList directories() const
    {
        QStringList found;
        QDirIterator it(m_path, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(QDir(m_path).relativeFilePath(it.next()));
        found.sort();
        return found;
    }
    // Every file below the working directory with its bytes: a temporary file left over shows here.
    Contents contents() const
    {
        Contents found;
        const QStringList names = files();
        for (const QString &name : names)
            found.insert(name, read(name));
        return found;
    }
    // Everything in the temporary root besides the working directory itself.
    QStringList outsideEntries() const
    {
        QStringList entries = QDir(m_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        entries.removeAll(m_subdirectory);
        return entries;
    }

private:
    static void listFiles(const QDir &dir, const QString &prefix, QStringList &found)
    {
        const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            if (entry.isDir() && !entry.isSymLink())
                listFiles(QDir(entry.filePath()), prefix + entry.fileName() + QLatin1Char('/'), found);
            else
                found.append(prefix + entry.fileName());
        }
    }

    QString m_previous;
    QTemporaryDir m_root;
    QString m_subdirectory;
    QString m_path;
};
