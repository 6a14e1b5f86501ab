// The widget tests share one application object on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include "manager/application.hpp"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    tarvel::manager::set_process_arguments(argc, argv);
    const auto app = tarvel::manager::make_application();
    return RUN_ALL_TESTS();
}
