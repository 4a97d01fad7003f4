// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

// A fresh game directory, made the working directory for the life of the object. It lies one
// level below its temporary root, so that a test can tell that nothing was written outside it.
class GameDirectory
{
public:
    // Relative path of each file, with its bytes.
    using Contents = QMap<QString, QByteArray>;

    GameDirectory()
        : m_previous(QDir::currentPath())
        , m_path(m_root.filePath(QStringLiteral("jeu")))
    {
        QDir().mkpath(m_path);
        QDir::setCurrent(m_path);
        write(QStringLiteral("configuration.conf"), QByteArray());
    }
    ~GameDirectory() { QDir::setCurrent(m_previous); }

    GameDirectory(const GameDirectory &) = delete;
    GameDirectory &operator=(const GameDirectory &) = delete;

    QString path() const { return m_path; }
    QString outside() const { return m_root.path(); }

    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(QDir(m_path).filePath(name));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        file.write(bytes);
    }
    QByteArray read(const QString &name) const
    {
        QFile file(QDir(m_path).filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool exists(const QString &name) const { return QFileInfo::exists(QDir(m_path).filePath(name)); }

    // Every file below the game directory, relative paths sorted.
    QStringList files() const
    {
        QStringList found;
        listFiles(QDir(m_path), QString(), found);
        found.sort();
        return found;
    }
    // Every file below the game directory with its bytes: a temporary file left over shows here.
    Contents contents() const
    {
        Contents found;
        const QStringList names = files();
        for (const QString &name : names)
            found.insert(name, read(name));
        return found;
    }
    // Everything in the temporary root besides the game directory itself.
    QStringList outsideEntries() const
    {
        QStringList entries = QDir(m_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        entries.removeAll(QStringLiteral("jeu"));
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
    QString m_path;
};

// Test entry point for tests that build the launcher window: the news view needs its rendering
// contexts shared before the application object exists.
#define LAUNCHER_TEST_MAIN(TestClass)                                                                                  \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                                    \
        QApplication application(argc, argv);                                                                          \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
