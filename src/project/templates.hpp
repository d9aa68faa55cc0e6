#pragma once
// The starter files of the project scaffolds, byte for byte. "{}" marks where the project name goes
// (README, package.json, pyproject.toml, Cargo.toml); every other brace is the file's own text.
// Every line of a .gitignore block ends with a line feed, the last too; appending a block adds one
// line feed before it and one after it, so it ends with an empty line.
#include <string_view>

namespace velmo::project::templates {

// "# {name}\n\nCreated with Tarvo.\n{stack section}\n"
inline constexpr std::string_view kReadmeHead = "# ";
inline constexpr std::string_view kReadmeBody = "\n\nCreated with Tarvo.\n";
inline constexpr std::string_view kStackHeading = "\n## Stack\n\n";
inline constexpr std::string_view kStackItem = "- ";
inline constexpr std::string_view kDefaultCommitMessage = "chore: initial commit";

inline constexpr std::string_view kDefaultGitignore =
    "# TRV defaults\n.DS_Store\nThumbs.db\n.idea/\n.vscode/\n*.log\n.env\n.env.local\n";

// ---- python-fastapi
inline constexpr std::string_view kMainPy = R"(from fastapi import FastAPI

app = FastAPI()

@app.get("/")
def root() -> dict:
    return {"ok": True, "app": "hello"}
)";
inline constexpr std::string_view kRequirementsTxt = R"(fastapi>=0.110
uvicorn[standard]>=0.27
pydantic>=2
pytest>=8
httpx>=0.27
)";
inline constexpr std::string_view kPyprojectBefore = "[project]\nname = \"";
inline constexpr std::string_view kPyprojectAfter = "\"\nversion = \"0.1.0\"\nrequires-python = \">=3.10\"\n";
inline constexpr std::string_view kTestMainPy = R"(from fastapi.testclient import TestClient
from main import app

client = TestClient(app)

def test_root() -> None:
    r = client.get("/")
    assert r.status_code == 200
    assert r.json()["ok"] is True
)";
inline constexpr std::string_view kPythonBlock = R"(# Python
__pycache__/
*.pyc
.venv/
venv/
*.egg-info/
dist/
build/
.pytest_cache/
.mypy_cache/
.ruff_cache/
)";

// ---- vite-react
inline constexpr std::string_view kPackageJsonBefore = "{\n  \"name\": \"";
inline constexpr std::string_view kPackageJsonAfter = R"(",
  "private": true,
  "version": "0.0.0",
  "type": "module",
  "scripts": {
    "dev": "vite",
    "build": "tsc --noEmit && vite build",
    "preview": "vite preview"
  },
  "dependencies": {
    "react": "^18.3.1",
    "react-dom": "^18.3.1"
  },
  "devDependencies": {
    "@types/react": "^18.3.12",
    "@types/react-dom": "^18.3.1",
    "@vitejs/plugin-react": "^4.3.3",
    "typescript": "^5.6.3",
    "vite": "^5.4.10"
  }
}
)";
inline constexpr std::string_view kIndexHtml = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>App</title>
  </head>
  <body>
    <div id="root"></div>
    <script type="module" src="/src/main.tsx"></script>
  </body>
</html>
)";
inline constexpr std::string_view kViteConfigTs = R"(import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
});
)";
inline constexpr std::string_view kTsconfigJson = R"({
  "compilerOptions": {
    "target": "ES2022",
    "useDefineForClassFields": true,
    "lib": ["ES2022", "DOM", "DOM.Iterable"],
    "module": "ESNext",
    "skipLibCheck": true,
    "moduleResolution": "bundler",
    "allowImportingTsExtensions": true,
    "resolveJsonModule": true,
    "isolatedModules": true,
    "noEmit": true,
    "jsx": "react-jsx",
    "strict": true
  },
  "include": ["src"]
}
)";
inline constexpr std::string_view kMainTsx = R"(import React from 'react';
import ReactDOM from 'react-dom/client';
import { App } from './App';

ReactDOM.createRoot(document.getElementById('root')!).render(
  <React.StrictMode><App /></React.StrictMode>
);
)";
inline constexpr std::string_view kAppTsx = R"(export function App(): JSX.Element {
  return <h1>Hello from Tarvo</h1>;
}
)";
inline constexpr std::string_view kNodeBlock = R"(# Node
node_modules/
dist/
.cache/
.parcel-cache/
*.tsbuildinfo
.next/
)";

// ---- rust-cli
inline constexpr std::string_view kCargoTomlBefore = "[package]\nname = \"";
inline constexpr std::string_view kCargoTomlAfter = R"("
version = "0.1.0"
edition = "2021"

[dependencies]
clap = { version = "4", features = ["derive"] }
anyhow = "1"
tokio = { version = "1", features = ["full"] }
)";
inline constexpr std::string_view kMainRs = R"(use anyhow::Result;
use clap::Parser;

#[derive(Parser, Debug)]
#[command(name = "hello", about = "Hello TRV")]
struct Args { #[arg(short, long, default_value = "world")] name: String }

#[tokio::main]
async fn main() -> Result<()> {
    let a = Args::parse();
    println!("Hello, {}!", a.name);
    Ok(())
}
)";
inline constexpr std::string_view kRustBlock = R"(# Rust
target/
Cargo.lock
**/*.rs.bk
)";

// ---- flutter
inline constexpr std::string_view kFlutterBootstrapMd = R"(# Flutter bootstrap

This folder was created by Tarvo. To complete the Flutter
scaffold, run:

    flutter create .

Then edit `lib/main.dart` and start the dev loop with `flutter run`.
)";
inline constexpr std::string_view kFlutterBlock = R"(# Flutter
.dart_tool/
.flutter-plugins
.flutter-plugins-dependencies
.packages
.pub/
build/
ios/Pods/
android/.gradle/
)";

}  // namespace velmo::project::templates
