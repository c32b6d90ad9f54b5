@echo off
rem Installs every VELTRO product into the folder that holds this file.
rem A double-click starts it in that folder; from elsewhere, cd /d goes there first.
cd /d "%~dp0"
veltro-updater.exe --install
