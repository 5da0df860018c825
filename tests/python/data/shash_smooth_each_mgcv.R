# Reference numbers for test_smooth_in_every_predictor: sinh-arcsinh fits with a smooth in each of
# the four predictors, fitted by mgcv 1.8-41. Run from this folder: Rscript shash_smooth_each_mgcv.R
# The data were drawn with NumPy:
#   shash_smooth_each_normal.csv: rng = default_rng(1); x = rng.uniform(size=(200, 3));
#     x[:, 2] = rng.integers(0, 5, 200); f = sin(2 pi x0) + 0.5 x1; two Poisson draws
#     rng.poisson(exp(1 + f)), rng.poisson(exp(f)); y = f + 0.3 rng.standard_normal(200)
#   shash_smooth_each_t5.csv: rng = default_rng(109); x = rng.uniform(size=(200, 2));
#     y = sin(2 pi x0) + exp(-1 + 0.5 x1) rng.standard_t(5, 200)
suppressMessages(library(mgcv))
num <- function(v) paste0("[", paste(sprintf("%.15g", v), collapse = ", "), "]")
grid <- data.frame(x0 = seq(0.02, 0.98, length = 25), x1 = seq(0.02, 0.98, length = 25), x2 = 0)
case <- function(name, file, k) {
  d <- read.csv(file)
  fit <- gam(list(y ~ s(x0, bs = "cr", k = k[1]), ~ s(x1, bs = "cr", k = k[2]),
                  ~ s(x0, bs = "cr", k = k[3]), ~ s(x1, bs = "cr", k = k[4])),
             family = shash(), method = "REML", data = d)
  stopifnot(fit$outer.info$conv == "full convergence")
  p <- predict(fit, grid, type = "response")
  c(paste0('  "', name, '": {'),
    paste0('    "k": ', num(k), ","),
    paste0('    "edf": ', sprintf("%.15g", sum(fit$edf)), ","),
    paste0('    "log_sp": ', num(log(fit$sp)), ","),
    paste0('    "t": ', num(grid$x0), ","),
    paste0('    "mu": ', num(p[, 1]), ","),
    paste0('    "sigma": ', num(exp(p[, 2])), ","),
    paste0('    "eps": ', num(p[, 3]), ","),
    paste0('    "delta": ', num(exp(p[, 4]))),
    "  }")
}
a <- case("normal", "shash_smooth_each_normal.csv", c(6, 5, 5, 5))
b <- case("t5", "shash_smooth_each_t5.csv", c(8, 6, 5, 5))
a[length(a)] <- "  },"
writeLines(c("{", a, b, "}"), "shash_smooth_each_mgcv.json")
