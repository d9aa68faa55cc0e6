use anyhow::Result;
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
