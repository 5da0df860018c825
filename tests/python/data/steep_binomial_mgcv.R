# Reference numbers for test_steep_binomial.py from R's mgcv (1.8-41, method = "REML"). The data
# (steep_binomial.csv, 114 400 rows, not kept) come from the test's own generator:
#   cd tests/python && python3 -c "from test_steep_binomial import write_cases; write_cases('data/steep_binomial.csv')"
#   cd data && Rscript steep_binomial_mgcv.R        (writes steep_binomial_mgcv.csv)
suppressMessages(library(mgcv))
d <- read.csv("steep_binomial.csv")
res <- NULL
for (id in unique(d$case)) {
  dd <- d[d$case == id, ]
  g <- if (dd$basis[1] == "cr") {
    gam(y ~ s(x0, bs = "cr", k = 10), family = binomial, data = dd, method = "REML")
  } else {
    gam(y ~ te(x0, x1, bs = "cr", k = c(5, 5)), family = binomial, data = dd, method = "REML")
  }
  res <- rbind(res, data.frame(case = id, conv = g$outer.info$conv, reml = sprintf("%.12g", g$gcv.ubre),
                               edf = sprintf("%.8g", sum(g$edf))))
}
write.csv(res, "steep_binomial_mgcv.csv", row.names = FALSE, quote = FALSE)
